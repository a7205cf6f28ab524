/*
 * Keeps the account rows: profile reads and the user list, login, creation, password changes,
 * identity and color updates, ignores and deletion. Password hashing and checking run on the
 * Database's hashing pool through run_blocking, and statements run on the store's threads through
 * run, so the coroutines suspend instead of blocking. Writes that span several statements go
 * through write_in_transaction. Every function that changes the token version or creates or
 * deletes an account drops the user's cached access entry after the write.
 */
#include "db/users.hpp"

#include <unordered_map>
#include <utility>

#include "db/groups.hpp"
#include "crypto/passwords.hpp"
#include "db/run.hpp"
#include "db/store_write.hpp"
#include "db/time_text.hpp"
#include "db/user_lookup.hpp"
#include "logging/log.hpp"
#include "base/utf8.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {
namespace {

// Prepares sql on a borrowed connection, binds args in order and maps at most one row; no row
// gives an empty optional rather than an error.
template <class T, class Map, class... Args>
AppResult<std::optional<T>> select_one(ConnectionSource db, std::string_view sql, Map map, const Args&... args) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<T>> {
    auto stmt = connection.prepare(sql);
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(args...);
    return stmt->fetch_optional(map);
  });
}

// Column 0 as text, or nullopt for NULL, for the single-column color queries.
std::optional<std::string> optional_text(const Statement& row) { return row.get_optional_text(0); }

AppResult<void> set_color(Database& db, std::string_view sql, std::int64_t user_id, std::string_view color) {
  // Accepts exactly "#" and six hex digits in either case, e.g. "#1a2B3c"; "#abc" fails the length
  // check and "#12345g" the digit check.
  if (color.size() != 7 || color.front() != '#') return Err(AppError::other("Invalid color format. Use #RRGGBB"));
  for (char c : color.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return Err(AppError::other("Invalid hex color"));
  }
  // The color is bound first and user_id second, so each sql passed in must have the color
  // placeholder before the id.
  return execute_alone(db, sql, color, user_id);
}


// Filled from columns 0 to 7 as the UserInfo and 8 to 10 as the login fields, in the order
// find_login_row selects them.
struct LoginRow {
  UserInfo user;
  std::string password_hash;
  std::int64_t token_version = 0;
  std::optional<std::string> banned_until;
};

// Matches the username exactly; a display name does not log in.
AppResult<std::optional<LoginRow>> find_login_row(Database& db, const std::string& username) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<LoginRow>> {
    auto stmt = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen, "
        "password_hash, token_version, banned_until FROM users WHERE username = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(username);
    return stmt->fetch_optional([](const Statement& row) -> AppResult<LoginRow> {
      auto user = read_user_info(row);
      if (!user) return Err(std::move(user).error());
      return LoginRow{std::move(*user), row.get_text(8), row.get_int64(9), row.get_optional_text(10)};
    });
  });
}

}  // namespace

// NULL means no ban and "permanent" always bans. Any other text bans until that time: with an end
// of 12:00, a `now` of 11:59 is banned and 12:00 is not. A text that does not parse counts as not
// banned.
bool is_banned(const std::optional<std::string>& banned_until, DateTime now) {
  if (!banned_until) return false;
  if (*banned_until == "permanent") return true;
  auto end = parse_rfc3339(*banned_until);
  return end && now < *end;
}

AppResult<std::vector<UserListRow>> get_all_users(Database& db) {
  // Two statements whatever the number of accounts: the accounts, then every
  // membership with its group, merged here.
  return db.with_connection([](Connection& connection) -> AppResult<std::vector<UserListRow>> {
    auto stmt = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen, "
        "timeout_until, token_version, banned_until FROM users WHERE id > 0 ORDER BY username");
    if (!stmt) return Err(std::move(stmt).error());
    auto rows = stmt->fetch_all([](const Statement& row) -> AppResult<UserListRow> {
      auto user = read_user_info(row);
      if (!user) return Err(std::move(user).error());
      return UserListRow{std::move(*user), {}, row.get_optional_text(8), row.get_int64(9), row.get_optional_text(10)};
    });
    if (!rows) return Err(std::move(rows).error());
    std::unordered_map<std::int64_t, std::size_t> index;
    index.reserve(rows->size());
    // Maps each account id to its row position, so the memberships below are attached in one pass
    // over the second statement.
    for (std::size_t i = 0; i < rows->size(); ++i) index.emplace((*rows)[i].user.id, i);

    auto groups_stmt = connection.prepare(
        "SELECT gm.user_id, ug.id, ug.name, ug.color, ug.position FROM group_memberships gm JOIN user_groups ug "
        "ON ug.id = gm.group_id WHERE gm.user_id > 0 ORDER BY gm.user_id, ug.position DESC, ug.name");
    if (!groups_stmt) return Err(std::move(groups_stmt).error());
    for (;;) {
      auto row = groups_stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      auto found = index.find(groups_stmt->get_int64(0));
      // Memberships of ids not in the account list are skipped.
      if (found == index.end()) continue;
      (*rows)[found->second].groups.push_back(
          UserGroupEntry{groups_stmt->get_int64(1), groups_stmt->get_text(2), groups_stmt->get_optional_text(3),
                         static_cast<std::int32_t>(groups_stmt->get_int64(4))});
    }
    return rows;
  });
}

AppResult<std::optional<std::string>> get_accent_color(ConnectionSource db, std::int64_t user_id) {
  auto color = select_one<std::optional<std::string>>(db, "SELECT accent_color FROM users WHERE id = ?",
                                                      optional_text, user_id);
  if (!color) return Err(std::move(color).error());
  // A missing user and a NULL column both give nullopt; value_or flattens the two optionals into
  // one.
  return color->value_or(std::nullopt);
}

AppResult<std::optional<std::string>> get_avatar_color(ConnectionSource db, std::int64_t user_id) {
  auto color = select_one<std::optional<std::string>>(db, "SELECT avatar_color FROM users WHERE id = ?",
                                                      optional_text, user_id);
  if (!color) return Err(std::move(color).error());
  return color->value_or(std::nullopt);
}

AppResult<std::int64_t> get_token_version(ConnectionSource db, std::int64_t user_id) {
  auto version = select_one<std::int64_t>(
      db, "SELECT token_version FROM users WHERE id = ?", [](const Statement& row) { return row.get_int64(0); },
      user_id);
  if (!version) return Err(std::move(version).error());
  // A missing user reads as version 0.
  return version->value_or(0);
}

AppResult<TokenAccount> get_token_account(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<TokenAccount> {
    auto stmt = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen, "
        "token_version, banned_until FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    auto found = stmt->fetch_optional([](const Statement& row) {
      TokenAccount account;
      account.token_version = row.get_int64(8);
      // The ban is judged against the time of this read.
      account.banned = is_banned(row.get_optional_text(9), DateTime::now());
      auto user = read_user_info(row);
      // A row whose times fail to parse still yields its token fields; the error is kept in
      // account.user instead of failing the whole lookup.
      if (user) {
        account.user = std::optional<UserInfo>(std::move(*user));
      } else {
        account.user = Err(std::move(user).error());
      }
      return account;
    });
    if (!found) return Err(std::move(found).error());
    // No row gives a default TokenAccount rather than an error.
    if (!*found) return TokenAccount{};
    return std::move(**found);
  });
}

AppResult<void> increment_token_version(Database& db, std::int64_t user_id) {
  auto done = execute_alone(db, "UPDATE users SET token_version = token_version + 1 WHERE id = ?", user_id);
  // The cached entry is dropped whether or not the update succeeded, so the next check rereads the
  // row.
  invalidate_user_access(db, user_id);
  return done;
}

AppResult<void> delete_user(Database& db, std::int64_t user_id) {
  // Ids 0 and 1 are refused; 0 is the id that the deleted account's messages and channels are
  // handed to below.
  if (user_id < 2) return Err(AppError::permission("Cannot delete reserved system users"));
  auto deleted = write_in_transaction(db, [&](StoreWrite& write) -> AppResult<void> {
    auto& connection = write.connection();
    // Authored and received messages and created channels move to id 0 before the row goes, so the
    // history stays; memberships and voice sessions are removed.
    for (std::string_view sql : {
             "UPDATE messages SET user_id = 0 WHERE user_id = ?",
             "UPDATE messages SET recipient_id = 0 WHERE recipient_id = ?",
             "UPDATE channels SET created_by = 0 WHERE created_by = ?",
             "DELETE FROM group_memberships WHERE user_id = ?",
             "DELETE FROM voice_sessions WHERE user_id = ?",
         }) {
      if (auto done = connection.execute(sql, user_id); !done) return Err(std::move(done).error());
    }
    // Direct-message states are removed from both sides, where the user is the owner and where
    // they are the partner.
    auto states = connection.execute("DELETE FROM dm_states WHERE user_id = ? OR partner_id = ?", user_id, user_id);
    if (!states) return Err(std::move(states).error());
    auto reads = connection.execute("DELETE FROM channel_states WHERE user_id = ?", user_id);
    if (!reads) return Err(std::move(reads).error());
    auto row = connection.execute("DELETE FROM users WHERE id = ?", user_id);
    if (!row) return Err(std::move(row).error());
    // No deleted row means no such user; returning the error rolls back every reassignment above.
    if (*row == 0) return Err(AppError::database("User not found"));
    // Noted so that the grants cache and the access cache drop this id once the commit is done.
    write.grants_changed(user_id);
    write.account_changed(user_id);
    return {};
  });
  if (!deleted) return deleted;
  // Runs after the commit, when the row is already gone, so the name read here is normally the "ID
  // <id>" text.
  QM_INFO(log::kDb, "Successfully deleted user '{}'", get_display_name(db, user_id));
  return {};
}

AppResult<void> update_identity(Database& db, std::int64_t user_id, std::string_view requested, DateTime now) {
  // Leading and trailing Unicode white space is trimmed, so "  Ann " becomes "Ann" and input of
  // only spaces clears the name.
  std::string_view name = qm::trim_unicode_white_space(requested);
  // One transaction, so that two accounts cannot take the same name at once.
  return write_in_transaction(db, [&](StoreWrite& write) -> AppResult<void> {
    auto& connection = write.connection();
    auto stmt = connection.prepare("SELECT display_name_changed_at FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    auto changed_at = stmt->fetch_optional([](const Statement& row) { return row.get_optional_time(0); });
    if (!changed_at) return Err(std::move(changed_at).error());
    // Refused until an hour after the last change: a change at 10:00 blocks a request at 10:59 but
    // not one at 11:00. A missing row or a NULL time skips the check.
    if (*changed_at && **changed_at && now < (**changed_at)->plus_seconds(3600)) {
      return Err(AppError::other("You can only change your identity once per hour"));
    }

    // Clearing the name also records the time, so it starts a new hour too.
    if (name.empty()) {
      auto cleared = connection.execute(
          "UPDATE users SET display_name = NULL, display_name_changed_at = ? WHERE id = ?", time_text(now), user_id);
      if (!cleared) return Err(std::move(cleared).error());
      return {};
    }
    // Counted in Unicode scalar values, not bytes, so 32 letters outside ASCII still pass.
    if (utf8_scalar_count(name) > 32) return Err(AppError::other("Display name too long (max 32 chars)"));

    // Compared case-insensitively and without the caller's own row, so "ann" is refused if another
    // account holds "Ann", while changing the case of one's own name passes.
    auto taken = connection.prepare("SELECT id FROM users WHERE LOWER(display_name) = LOWER(?) AND id != ?");
    if (!taken) return Err(std::move(taken).error());
    taken->bind(name, user_id);
    auto holder = taken->fetch_optional([](const Statement& row) { return row.get_int64(0); });
    if (!holder) return Err(std::move(holder).error());
    if (*holder) return Err(AppError::other("This display name is already taken"));

    // The caller's own username is not excluded, so a display name equal to one's own username in
    // any case is refused as well.
    auto username = connection.prepare("SELECT id FROM users WHERE LOWER(username) = LOWER(?)");
    if (!username) return Err(std::move(username).error());
    username->bind(name);
    auto owner = username->fetch_optional([](const Statement& row) { return row.get_int64(0); });
    if (!owner) return Err(std::move(owner).error());
    if (*owner) return Err(AppError::other("Display name cannot match an existing username"));

    auto written = connection.execute("UPDATE users SET display_name = ?, display_name_changed_at = ? WHERE id = ?",
                                      name, time_text(now), user_id);
    if (!written) return Err(std::move(written).error());
    return {};
  });
}

AppResult<void> set_accent_color(Database& db, std::int64_t user_id, std::string_view color) {
  return set_color(db, "UPDATE users SET accent_color = ? WHERE id = ?", user_id, color);
}

AppResult<void> set_avatar_color(Database& db, std::int64_t user_id, std::string_view color) {
  return set_color(db, "UPDATE users SET avatar_color = ? WHERE id = ?", user_id, color);
}

AppResult<void> set_avatar_url(Database& db, std::int64_t user_id, std::string_view url) {
  return execute_alone(db, "UPDATE users SET avatar_url = ? WHERE id = ?", url, user_id);
}

AppResult<void> clear_avatar_url(Database& db, std::int64_t user_id) {
  return execute_alone(db, "UPDATE users SET avatar_url = NULL WHERE id = ?", user_id);
}

// There is no ORDER BY, so the ids come in whatever order SQLite returns them.
AppResult<std::vector<std::int64_t>> get_ignored_users(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<std::int64_t>> {
    auto stmt = connection.prepare("SELECT ignored_user_id FROM user_ignores WHERE user_id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    return stmt->fetch_all([](const Statement& row) { return row.get_int64(0); });
  });
}

// OR IGNORE lets an insert that hits a constraint succeed without changing anything.
AppResult<void> ignore_user(Database& db, std::int64_t user_id, std::int64_t ignored_user_id) {
  return execute_alone(db, "INSERT OR IGNORE INTO user_ignores (user_id, ignored_user_id, created_at) VALUES (?, ?, ?)",
                       user_id, ignored_user_id, now_time_text());
}

AppResult<void> unignore_user(Database& db, std::int64_t user_id, std::int64_t ignored_user_id) {
  return execute_alone(db, "DELETE FROM user_ignores WHERE user_id = ? AND ignored_user_id = ?", user_id,
                       ignored_user_id);
}

boost::asio::awaitable<AppResult<LoginResult>> login_user(std::shared_ptr<Database> db, std::string username,
                                                          std::string password) {
  // Jobs are named before co_await: g++ 12 destroys a lambda written inside
  // a co_await expression twice.
  auto find = [username](Database& d) { return find_login_row(d, username); };
  auto found = co_await run(db, std::move(find));
  if (!found) co_return Err(std::move(found).error());
  if (!*found) co_return Err(AppError::auth("Invalid credentials"));
  LoginRow row = std::move(**found);

  // A stored hash that is not a well-formed PHC string fails with its own message before any
  // hashing job is queued.
  if (auto malformed = phc_string_error(row.password_hash)) co_return Err(AppError::other(*malformed));
  auto verify = [stored = row.password_hash, password = std::move(password)] {
    return verify_password(stored, password);
  };
  bool matches = co_await runtime::run_blocking(db->hashing_pool(), std::move(verify));
  // A wrong password and an unknown username give the same "Invalid credentials" error.
  if (!matches) co_return Err(AppError::auth("Invalid credentials"));

  DateTime now = DateTime::now();
  // The ban is checked only after the password matched, so only a caller with the right password
  // learns that the account is banned.
  if (is_banned(row.banned_until, now)) co_return Err(AppError::banned());
  std::int64_t id = row.user.id;
  // last_seen is written on its own, and the returned user is given the same `now`, so it matches
  // the row without a second read.
  auto seen = co_await run(db, [id, now](Database& d) {
    return execute_alone(d, "UPDATE users SET last_seen = ? WHERE id = ?", time_text(now), id);
  });
  if (!seen) co_return Err(std::move(seen).error());
  row.user.last_seen = now;
  // The token version travels with the user so the caller can issue a token of the account's
  // current version.
  co_return LoginResult{std::move(row.user), row.token_version};
}

boost::asio::awaitable<AppResult<UserInfo>> create_user(std::shared_ptr<Database> db, std::string username,
                                                        std::string password,
                                                        std::optional<std::string> display_name, bool is_admin) {
  // Hashing happens before any statement, so a taken username is only found after the hash has
  // been computed.
  auto hashing = [password = std::move(password)] { return hash_password(password); };
  auto hashed = co_await runtime::run_blocking(db->hashing_pool(), std::move(hashing));
  if (!hashed) co_return Err(std::move(hashed).error());

  auto store = [username = std::move(username), hash = std::move(*hashed), display_name = std::move(display_name),
                is_admin](Database& d) {
    return write_in_transaction(d, [&](StoreWrite& write) -> AppResult<UserInfo> {
      auto& connection = write.connection();
      std::string now = now_time_text();
      auto stmt = connection.prepare(
          "INSERT INTO users (username, password_hash, display_name, is_admin, created_at, last_seen) "
          "VALUES (?, ?, ?, ?, ?, ?) RETURNING id, username, display_name, avatar_url, avatar_color, accent_color, "
          "created_at, last_seen");
      if (!stmt) return Err(std::move(stmt).error());
      stmt->bind(username, hash, display_name, is_admin, now, now);
      auto inserted = stmt->fetch_optional([](const Statement& row) { return read_user_info(row); });
      if (!inserted) {
        // Any unique-constraint failure of the insert is reported as "Username already taken".
        if (is_unique_violation(inserted.error())) return Err(AppError::auth("Username already taken"));
        return Err(std::move(inserted).error());
      }
      if (!*inserted) return Err(AppError::no_rows());
      UserInfo user = std::move(**inserted);
      // A new account may take the id of a deleted one.
      write.account_changed(user.id);

      QM_INFO(log::kDb, "User '{}' created. Granting initial permissions.", display_name_of(user));
      // Admins are added to the group that ensure_admin_group returns, and others get
      // assign_default_role. Both steps run in the same transaction, so a failure in either also
      // removes the new account.
      if (is_admin) {
        auto group_id = ensure_admin_group(write);
        if (!group_id) return Err(std::move(group_id).error());
        if (auto added = add_user_to_group(write, user.id, *group_id); !added) return Err(std::move(added).error());
      } else if (auto assigned = assign_default_role(write, user.id); !assigned) {
        return Err(std::move(assigned).error());
      }
      return user;
    });
  };
  co_return co_await run(db, std::move(store));
}

boost::asio::awaitable<AppResult<void>> change_password(std::shared_ptr<Database> db, std::int64_t user_id,
                                                        std::string current_password, std::string new_password) {
  auto stored = co_await run(db, [user_id](Database& d) {
    return select_one<std::string>(
        d, "SELECT password_hash FROM users WHERE id = ?", [](const Statement& row) { return row.get_text(0); },
        user_id);
  });
  if (!stored) co_return Err(std::move(stored).error());
  if (!*stored) co_return Err(AppError::auth("User not found"));
  if (auto malformed = phc_string_error(**stored)) co_return Err(AppError::other(*malformed));

  // Checking and rehashing run as one blocking job; an empty optional means the current password
  // did not match, which is kept apart from a hashing error inside.
  auto rehash = [stored = std::move(**stored), current = std::move(current_password),
                 next = std::move(new_password)]() -> std::optional<AppResult<std::string>> {
    if (!verify_password(stored, current)) return std::nullopt;
    return hash_password(next);
  };
  auto hashed = co_await runtime::run_blocking(db->hashing_pool(), std::move(rehash));
  if (!hashed) co_return Err(AppError::auth("Current password is incorrect"));
  if (!*hashed) co_return Err(std::move(*hashed).error());

  auto store = [user_id, hash = std::move(**hashed)](Database& d) {
    // Raising token_version makes every token issued before this change fail admits, and the
    // cached entry is dropped right after so the change takes effect at once.
    auto done = execute_alone(d, "UPDATE users SET password_hash = ?, token_version = token_version + 1 WHERE id = ?",
                              hash, user_id);
    invalidate_user_access(d, user_id);
    return done;
  };
  auto written = co_await run(db, std::move(store));
  if (!written) co_return written;
  // The name is read in a separate job after the write; a failed lookup only changes the logged
  // text, not the result.
  auto name = co_await run(db, [user_id](Database& d) { return get_display_name(d, user_id); });
  QM_INFO(log::kDb, "'{}' changed their own password", name);
  co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> reset_password(std::shared_ptr<Database> db, std::int64_t user_id,
                                                       std::string new_password) {
  auto hashing = [password = std::move(new_password)] { return hash_password(password); };
  auto hashed = co_await runtime::run_blocking(db->hashing_pool(), std::move(hashing));
  if (!hashed) co_return Err(std::move(hashed).error());
  auto store = [user_id, hash = std::move(*hashed)](Database& d) -> AppResult<void> {
    // The affected-row count is kept so that an unknown id can be reported as "User not found".
    auto changed = d.with_connection([&](Connection& connection) {
      return connection.execute("UPDATE users SET password_hash = ?, token_version = token_version + 1 WHERE id = ?",
                                hash, user_id);
    });
    // Dropped before the outcome is checked, so the cache is cleared even when the update failed.
    invalidate_user_access(d, user_id);
    if (!changed) return Err(std::move(changed).error());
    if (*changed == 0) return Err(AppError::database("User not found"));
    return {};
  };
  auto written = co_await run(db, std::move(store));
  if (!written) co_return written;
  auto name = co_await run(db, [user_id](Database& d) { return get_display_name(d, user_id); });
  QM_INFO(log::kDb, "Password reset for user '{}'", name);
  co_return AppResult<void>{};
}

}  // namespace qm::db
