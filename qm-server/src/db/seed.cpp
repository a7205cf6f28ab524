/*
 * Prepares the store at start-up and supplies the session-signing secret. run_store_start_up sends
 * each step to the store's threads through run. seed_defaults writes default settings, two
 * built-in groups, every permission granted to Administrator and the reserved user 0 in one
 * transaction, then fills the in-memory private-channel set. Voice sessions left from the last run
 * are cleared, and an optional configured administrator is verified or created, with password work
 * on the hashing pool. Finally the signing secret is chosen and retention_days copied. Only a
 * failed seed or secret ends start-up.
 */
#include "db/seed.hpp"

#include "db/groups.hpp"
#include "crypto/passwords.hpp"
#include "db/run.hpp"
#include "crypto/secure_random.hpp"
#include "db/settings.hpp"
#include "db/store_write.hpp"
#include "db/time_text.hpp"
#include "db/user_lookup.hpp"
#include "logging/log.hpp"
#include "base/utf8.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {
namespace {

// Executes one statement with its bound arguments and returns the connection's last inserted
// rowid, which is meaningful only right after an INSERT that actually added a row.
template <class... Args>
AppResult<std::int64_t> insert(Connection& connection, std::string_view sql, const Args&... args) {
  auto done = connection.execute(sql, args...);
  if (!done) return Err(std::move(done).error());
  return connection.last_insert_rowid();
}

// Finds the group by name, or creates it with the given statement; the id,
// and whether it was created.
AppResult<std::pair<std::int64_t, bool>> find_or_create_group(Connection& connection, std::string_view find,
                                                             std::string_view create) {
  auto found = select_id(connection, find);
  if (!found) return Err(std::move(found).error());
  // A found id returns with false, so callers can tell a row made by this run from one already
  // present.
  if (*found) return std::pair(**found, false);
  // The create statement has one placeholder, the creation time.
  auto created = insert(connection, create, now_time_text());
  if (!created) return Err(std::move(created).error());
  return std::pair(*created, true);
}

// Each step is repeatable: settings use INSERT OR IGNORE, so a stored value wins over its default,
// and groups, permissions and grants are looked up before insertion. A second start therefore adds
// only what is missing. Every error returns at once, except grant failures that go_on_after lets
// pass.
AppResult<void> seed_rows(StoreWrite& write) {
  auto& connection = write.connection();
  for (const auto& definition : SETTING_DEFINITIONS) {
    // A setting with no default gets no row here.
    if (!definition.default_value) continue;
    auto done = connection.execute("INSERT OR IGNORE INTO server_settings (key, value, updated_at) VALUES (?, ?, ?)",
                                   definition.key, *definition.default_value, now_time_text());
    if (!done) return Err(std::move(done).error());
  }

  // Administrator is also found by name, so if it was renamed, a new group of that name is created
  // beside it.
  auto admin = find_or_create_group(
      connection, "SELECT id FROM user_groups WHERE name = 'Administrator'",
      "INSERT INTO user_groups (name, description, color, is_default, position, created_at) "
      "VALUES ('Administrator', 'Full server control', '#EF4444', 0, 100, ?)");
  if (!admin) return Err(std::move(admin).error());
  // Found by name: a group that was renamed away from "Default" is no longer
  // it, whatever its flag says.
  auto fallback = find_or_create_group(
      connection, "SELECT id FROM user_groups WHERE name = 'Default'",
      "INSERT INTO user_groups (name, description, color, is_default, position, created_at) "
      "VALUES ('Default', 'Default group for new users', '#6B7280', 1, 10, ?)");
  if (!fallback) return Err(std::move(fallback).error());

  std::int64_t admin_id = admin->first;
  // Each known permission is found or created, and then granted server-wide (channel_id NULL) to
  // Administrator. Example: with three permissions, of which Administrator already holds one, a
  // start adds two grant rows.
  for (Permission permission : kAllPermissions) {
    auto name = permission_name(permission);
    auto found = select_id(connection, "SELECT id FROM permissions WHERE name = ?", name);
    if (!found) return Err(std::move(found).error());
    std::int64_t permission_id = 0;
    if (*found) {
      permission_id = **found;
    } else {
      auto created = insert(connection, "INSERT INTO permissions (name, created_at) VALUES (?, ?)", name,
                            now_time_text());
      if (!created) return Err(std::move(created).error());
      permission_id = *created;
    }
    // This check comes first because the table's UNIQUE constraint includes channel_id, and SQLite
    // counts NULLs there as distinct, so INSERT OR IGNORE alone would not stop a second
    // server-wide grant.
    auto granted = select_id(connection,
                             "SELECT id FROM group_permissions WHERE group_id = ? AND permission_id = ? "
                             "AND channel_id IS NULL",
                             admin_id, permission_id);
    if (!granted) return Err(std::move(granted).error());
    if (*granted) continue;
    auto done = connection.execute(
        "INSERT OR IGNORE INTO group_permissions (group_id, permission_id, created_at) VALUES (?, ?, ?)", admin_id,
        permission_id, now_time_text());
    if (!done) return Err(std::move(done).error());
  }

  // A Default group found in place keeps the grants an administrator left it.
  if (fallback->second) {
    for (Permission permission : kDefaultGroupPermissions) {
      if (auto granted = grant_group_permission(write, fallback->first, permission, std::nullopt); !granted) {
        // go_on_after either lets the loop continue past this permission or hands back the error
        // that ends seeding.
        if (auto fatal = write.go_on_after(granted.error()); !fatal) return fatal;
      }
    }
  }

  // The 'Deleted User' row is fixed at id 0, and INSERT OR IGNORE leaves an existing row
  // untouched. Its password_hash is the reserved marker, not the output of hash_password.
  auto reserved = connection.execute(
      "INSERT OR IGNORE INTO users (id, username, password_hash, is_admin, created_at, last_seen) "
      "VALUES (0, 'Deleted User', ?, 0, ?, ?)",
      kReservedPasswordMarker, now_time_text(), now_time_text());
  if (!reserved) return Err(std::move(reserved).error());
  return {};
}

struct AdminRow {
  UserInfo user;
  std::string password_hash;
};

// Reads the account by exact username together with its stored hash. The result is empty when no
// such user exists; a row that read_user_info rejects fails the lookup.
AppResult<std::optional<AdminRow>> find_admin_row(Database& db, const std::string& username) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<AdminRow>> {
    auto stmt = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen, "
        "password_hash FROM users WHERE username = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(username);
    return stmt->fetch_optional([](const Statement& row) -> AppResult<AdminRow> {
      auto user = read_user_info(row);
      if (!user) return Err(std::move(user).error());
      return AdminRow{std::move(*user), row.get_text(8)};
    });
  });
}

// ensure_admin_group yields the Administrator group's id, and the membership is added through the
// same write.
AppResult<void> join_administrators(StoreWrite& write, std::int64_t user_id) {
  auto group_id = ensure_admin_group(write);
  if (!group_id) return Err(std::move(group_id).error());
  return add_user_to_group(write, user_id, *group_id);
}

}  // namespace

// Seeding runs first in its own write transaction. The private-channel set is filled only after
// that succeeds, read through a separate connection.
AppResult<void> seed_defaults(Database& db) {
  auto seeded = write_in_transaction(db, [](StoreWrite& write) { return seed_rows(write); });
  if (!seeded) return seeded;

  auto private_ids = db.with_connection([](Connection& connection) -> AppResult<std::vector<std::int64_t>> {
    auto stmt = connection.prepare("SELECT id FROM channels WHERE is_private = 1");
    if (!stmt) return Err(std::move(stmt).error());
    return stmt->fetch_all([](const Statement& row) { return row.get_int64(0); });
  });
  // Without this set private channels would be checked as public ones: no
  // start without it.
  if (!private_ids) return Err(std::move(private_ids).error());
  // insert only adds to the set and never clears it, so a repeated call repeats no harm.
  db.private_channels().insert(*private_ids);
  return {};
}

AppResult<void> clear_voice_sessions(Database& db) {
  return db.with_connection([](Connection& connection) -> AppResult<void> {
    auto done = connection.execute("DELETE FROM voice_sessions");
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

// There are three outcomes. An existing account whose password matches is promoted and returned;
// one whose password differs fails with auth and stays unchanged; with no account found, a new
// admin account is created. Hashing and verifying run on the hashing pool and store work on the
// store's threads, so neither occupies the other.
boost::asio::awaitable<AppResult<UserInfo>> ensure_admin_user(std::shared_ptr<Database> db, std::string username,
                                                              std::string password) {
  // Jobs are named before co_await: g++ 12 destroys a lambda written inside
  // a co_await expression twice.
  auto find = [username](Database& d) { return find_admin_row(d, username); };
  auto found = co_await run(db, std::move(find));
  // A failed lookup counts as no account: the insert below then reports.
  if (found && *found) {
    AdminRow existing = std::move(**found);
    QM_DEBUG(log::kDb, "Admin user '{}' already exists, skipping creation.", username);
    // Promoting an existing account on its name alone would hand the server
    // to whoever registered that name first.
    auto verify = [stored = std::move(existing.password_hash), password = std::move(password)] {
      return verify_password(stored, password);
    };
    // The stored hash and the password are moved into the job, so they outlive the suspension.
    bool verified = co_await runtime::run_blocking(db->hashing_pool(), std::move(verify));
    if (!verified) co_return Err(AppError::auth("Invalid credentials"));
    std::int64_t id = existing.user.id;
    // The admin flag and the group membership are written in one transaction.
    auto promoted = co_await run(db, [id](Database& d) {
      return write_in_transaction(d, [id](StoreWrite& write) -> AppResult<void> {
        (void)write.connection().execute("UPDATE users SET is_admin = 1 WHERE id = ?", id);
        write.grants_changed(id);  // the cached standing holds the flag
        return join_administrators(write, id);
      });
    });
    if (!promoted) co_return Err(std::move(promoted).error());
    // The returned info is what was read before promotion.
    co_return std::move(existing.user);
  }

  // The password is hashed only on this path, once the lookup found no usable account.
  auto hashing = [password = std::move(password)] { return hash_password(password); };
  auto hashed = co_await runtime::run_blocking(db->hashing_pool(), std::move(hashing));
  if (!hashed) co_return Err(std::move(hashed).error());
  auto create = [username = std::move(username), hash = std::move(*hashed)](Database& d) {
    return write_in_transaction(d, [&](StoreWrite& write) -> AppResult<UserInfo> {
      std::string now = now_time_text();
      auto stmt = write.connection().prepare(
          "INSERT INTO users (username, password_hash, is_admin, created_at, last_seen) VALUES (?, ?, 1, ?, ?) "
          "RETURNING id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen");
      if (!stmt) return Err(std::move(stmt).error());
      stmt->bind(username, hash, now, now);
      auto inserted = stmt->fetch_optional([](const Statement& row) { return read_user_info(row); });
      if (!inserted) {
        // A name registered after the lookup, or one a failed lookup missed, shows up as a unique
        // violation and becomes an auth error; other failures pass through unchanged.
        if (is_unique_violation(inserted.error())) return Err(AppError::auth("Username already taken"));
        return Err(std::move(inserted).error());
      }
      // RETURNING yields one row per inserted row, so an empty result is reported as no_rows.
      if (!*inserted) {
        return Err(AppError::no_rows());
      }
      if (auto joined = join_administrators(write, (*inserted)->id); !joined) return Err(std::move(joined).error());
      return std::move(**inserted);
    });
  };
  co_return co_await run(db, std::move(create));
}

namespace {

// The secret is used whether or not it could be kept; not kept, the next
// start signs with another one and every saved token stops working.
void keep_jwt_secret(Database& db, const std::string& secret) {
  if (auto kept = set_server_setting(db, "jwt_secret", secret); !kept) {
    QM_WARN(log::kDb, "Failed to store the session-signing secret; tokens will not survive a restart: {}",
            kept.error().display());
  }
}

}  // namespace

// The order of choice is a non-empty configured secret, then a non-empty stored one, then a new
// random 64-character alphanumeric string. Configured and new secrets are written back, so a later
// start without configuration reuses the last one used.
AppResult<std::string> get_or_create_jwt_secret(Database& db, const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) {
    keep_jwt_secret(db, *configured);
    return *configured;
  }
  // A setting that cannot be read counts as absent, and a fresh secret replaces it.
  if (auto stored = get_server_setting(db, "jwt_secret"); stored && *stored && !(*stored)->empty()) {
    return std::move(**stored);
  }
  auto secret = random_alphanumeric_string(64);
  if (!secret) return secret;
  keep_jwt_secret(db, *secret);
  return secret;
}

void copy_retention_days(Database& db, const std::optional<std::string>& environment_value) {
  // Only the UTF-8 check gates the copy; the text is stored as given, and readers of
  // retention_days parse it themselves.
  if (!environment_value || !qm::is_valid_utf8(*environment_value)) return;
  (void)set_server_setting(db, "retention_days", *environment_value);
}

boost::asio::awaitable<AppResult<std::string>> run_store_start_up(std::shared_ptr<Database> db,
                                                                  StoreStartUp settings) {
  // A failed seed ends start-up at once, while a failed voice-session clear is ignored.
  auto seeded = co_await run(db, [](Database& d) { return seed_defaults(d); });
  if (!seeded) co_return Err(std::move(seeded).error());
  (void)co_await run(db, [](Database& d) { return clear_voice_sessions(d); });

  // This step runs only when both name and password are given, and its failure is logged, not
  // returned.
  if (settings.admin_user && settings.admin_password) {
    auto admin = co_await ensure_admin_user(db, *settings.admin_user, *settings.admin_password);
    if (admin) {
      QM_INFO(log::kRoot, "Admin user verified/created.");
    } else {
      QM_ERROR(log::kRoot, "Error verifying admin user: {}", admin.error().display());
    }
  }

  // Both jobs capture optional strings, so they are named before co_await, as run.hpp requires.
  auto choose_secret = [configured = settings.jwt_secret](Database& d) {
    return get_or_create_jwt_secret(d, configured);
  };
  auto secret = co_await run(db, std::move(choose_secret));
  // A secret failure ends start-up; the retention copy returns nothing to check.
  if (!secret) co_return secret;
  auto copy_retention = [value = settings.retention_days](Database& d) { copy_retention_days(d, value); };
  co_await run(db, std::move(copy_retention));
  co_return secret;
}

}  // namespace qm::db
