/*
 * Answers permission checks from each user's standing (the administrator flag and the highest
 * group position) and the user's group grants, kept in the PermissionCache. On a miss, a check
 * takes a ticket under the cache lock, reads the user on one connection without the lock, and then
 * stores the result only if the ticket still holds. The answer comes from what was read, and a
 * refused store answers no. User id 1 passes every check and has position 101. The file also
 * converts permissions between stored names, display names and the enum, and builds the per-user
 * permission lists for one user or for all.
 */
#include "db/permissions.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "db/run.hpp"
#include "db/user_lookup.hpp"
#include "logging/log.hpp"

namespace qm::db {
namespace {

struct PermissionNames {
  std::string_view stored;
  std::string_view display;
};

// permission_name indexes this array by the enum's value, so the entries must stay in the enum's
// declaration order.
constexpr std::array<PermissionNames, 14> kNames = {{
    {"view_channel", "ViewChannel"},
    {"send_message", "SendMessage"},
    {"manage_channels", "ManageChannels"},
    {"manage_users", "ManageUsers"},
    {"manage_permissions", "ManagePermissions"},
    {"manage_messages", "ManageMessages"},
    {"admin_access", "AdminAccess"},
    {"join_voice", "JoinVoice"},
    {"speak_voice", "SpeakVoice"},
    {"drive_read", "DriveRead"},
    {"drive_write", "DriveWrite"},
    {"drive_manage", "DriveManage"},
    {"prune_attachments", "PruneAttachments"},
    {"manage_webhooks", "ManageWebhooks"},
}};

// Rights that a private channel withholds unless granted for that channel.
bool bound_to_private_channels(Permission permission) {
  switch (permission) {
    case Permission::ViewChannel:
    case Permission::SendMessage:
    case Permission::ManageChannels:
    case Permission::ManageMessages:
    case Permission::JoinVoice:
    case Permission::SpeakVoice:
      return true;
    default:
      return false;
  }
}

bool holds(const std::vector<Permission>& list, Permission permission) {
  return std::find(list.begin(), list.end(), permission) != list.end();
}

// Lets "send_message" match input written as "sendmessage" or "SendMessage".
std::string without_underscores(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '_') out += c;
  }
  return out;
}

// A failed query, a missing row or an unreadable value all mean "not an
// administrator"; nothing says whether the query failed.
std::optional<bool> read_admin_flag_or_failure(Connection& connection, std::int64_t user_id) {
  auto stmt = connection.prepare("SELECT is_admin FROM users WHERE id = ?");
  if (!stmt) return std::nullopt;
  stmt->bind(user_id);
  auto row = stmt->fetch_optional([](const Statement& s) { return s.get_bool(0); });
  if (!row) return std::nullopt;
  // A missing row reads as false rather than as a failure, so the standing of an id with no user
  // row can still be cached.
  return *row && **row;
}

bool read_admin_flag(Connection& connection, std::int64_t user_id) {
  return read_admin_flag_or_failure(connection, user_id).value_or(false);
}

AppResult<std::int32_t> max_position_on(Connection& connection, std::int64_t user_id) {
  // User 1 gets 101, which is above 99, so overrides() passes every check for it.
  if (user_id == 1) return 101;
  auto stmt = connection.prepare(
      "SELECT MAX(ug.position) as max_pos FROM group_memberships gm JOIN user_groups ug ON gm.group_id = ug.id "
      "WHERE gm.user_id = ?");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(user_id);
  auto row = stmt->fetch_optional([](const Statement& s) { return s.get_optional_int64(0); });
  if (!row) return Err(std::move(row).error());
  std::optional<std::int64_t> value = *row ? **row : std::nullopt;
  // NULL (no memberships) and values outside int32 both give position 0.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(*value);
}

AppResult<void> load_grants_on(Connection& connection, std::int64_t user_id, UserGrants& grants) {
  auto stmt = connection.prepare(
      "SELECT p.name, gp.channel_id FROM group_permissions gp JOIN permissions p ON gp.permission_id = p.id "
      "JOIN group_memberships gm ON gp.group_id = gm.group_id WHERE gm.user_id = ?");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(user_id);
  for (;;) {
    // A step error is returned at once. The grants appended so far stay in `grants`, but load_user
    // then marks the load uncacheable.
    QM_TRY_ASSIGN(bool more, stmt->step());
    if (!more) break;
    auto permission = parse_permission(stmt->get_text(0));
    // Names that parse to no permission are skipped.
    if (!permission) continue;
    // A NULL channel_id makes the grant server-wide.
    if (auto channel = stmt->get_optional_int64(1)) {
      grants.by_channel[*channel].push_back(*permission);
    } else {
      grants.server_wide.push_back(*permission);
    }
  }
  return {};
}

// One user as a check sees it, read on one connection. A standing that could
// not be read counts as no standing for this check and is not cached (the
// next check reads it again); grants that could not be read fail the check
// unless the standing alone passes it.
struct LoadedUser {
  UserGrants user;
  // False when the connection, the admin flag, the position or the grants could not be read.
  bool cacheable = true;
  std::optional<AppError> grants_failure;
};

LoadedUser load_user(Database& db, std::int64_t user_id) {
  LoadedUser loaded;
  auto connection = db.acquire();
  // Without a connection the standing is zero and the error counts as a grants failure, so the
  // check fails.
  if (!connection) {
    loaded.cacheable = false;
    loaded.grants_failure = std::move(connection).error();
    return loaded;
  }
  auto admin = read_admin_flag_or_failure(**connection, user_id);
  auto position = max_position_on(**connection, user_id);
  loaded.user.admin = admin.value_or(false);
  loaded.user.max_position = position ? *position : 0;
  // A standing that was only partly read defaults to "not admin, position 0" for this call.
  loaded.cacheable = admin.has_value() && position.ok();
  if (auto grants = load_grants_on(**connection, user_id, loaded.user); !grants) {
    loaded.cacheable = false;
    loaded.grants_failure = std::move(grants).error();
  }
  return loaded;
}

bool allows(const UserGrants& user, Permission permission, std::optional<std::int64_t> channel_id,
            bool private_channel) {
  return user.overrides() || grants_allow(user, permission, channel_id, private_channel);
}

// The answer of a check whose user was not cached, from what was loaded for
// it. A load that the cache refused (the user changed meanwhile) may predate
// the change: it answers no.
AppResult<bool> answer_from_load(LoadedUser& loaded, bool stored, Permission permission,
                                 std::optional<std::int64_t> channel_id, bool private_channel) {
  // The standing alone can pass, even when the grants failed to load.
  if (loaded.user.overrides()) return true;
  if (loaded.grants_failure) return Err(std::move(*loaded.grants_failure));
  // A load that could have been stored but was refused means the user was invalidated during the
  // load, so the answer is no. An uncacheable load answers from what it read.
  if (loaded.cacheable && !stored) return false;
  return grants_allow(loaded.user, permission, channel_id, private_channel);
}

// The user as the cache holds him, loaded and kept there on a miss. A load
// that an invalidation of the same user overtook may predate the change, so
// it is done again; one whose standing could not be read counts for this
// call only. Grants that could not be read fail it unless the standing
// passes everything.
AppResult<UserGrants> current_user(Database& db, std::int64_t user_id) {
  // Each retry follows a refused store, that is, an invalidation of this user during the load.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    PermissionCache::LoadTicket ticket{};
    {
      auto cache = db.permission_cache().lock();
      // A copy is returned so that it stays valid after the lock is released.
      if (const auto* user = cache.find(user_id)) return *user;
      ticket = cache.begin_load(user_id);
    }
    LoadedUser loaded = load_user(db, user_id);
    // An overriding standing is returned without being stored in the cache.
    if (loaded.user.overrides()) return std::move(loaded.user);
    if (loaded.grants_failure) return Err(std::move(*loaded.grants_failure));
    // An uncacheable load is returned for this call only. A stored one is returned. A refused one
    // loops back to try again.
    if (!loaded.cacheable || db.permission_cache().lock().store(ticket, loaded.user)) return std::move(loaded.user);
  }
  return Err(AppError::database("permissions changed while they were read"));
}


// Fixed for administrators; manage_messages and manage_webhooks are not in
// it, which clients rely on when they show an administrator's rights.
PermissionList administrator_permissions() {
  // Twelve permissions, each server-wide (no channel), in this fixed order.
  PermissionList list;
  for (Permission permission :
       {Permission::ViewChannel, Permission::SendMessage, Permission::ManageChannels, Permission::ManageUsers,
        Permission::ManagePermissions, Permission::AdminAccess, Permission::JoinVoice, Permission::SpeakVoice,
        Permission::DriveRead, Permission::DriveWrite, Permission::DriveManage, Permission::PruneAttachments}) {
    list.emplace_back(permission, std::nullopt);
  }
  return list;
}

// One row of the permissions table as the batch read uses it: its place in
// the order of stored names, and the permission it names (none: unknown).
struct PermissionRow {
  // The position of the row in "ORDER BY name" over the permissions table, so sorting by rank
  // follows the SQL name order.
  std::size_t rank = 0;
  std::optional<Permission> permission;
};

// A grant of a group: the permission row and the channel (none: server-wide).
struct GroupGrant {
  std::int64_t permission_row = 0;
  std::optional<std::int64_t> channel_id;
};

}  // namespace

// Returns the kNames entry at the enum's value.
std::string_view permission_name(Permission permission) {
  return kNames[static_cast<std::size_t>(permission)].stored;
}

std::string_view permission_display_name(Permission permission) {
  return kNames[static_cast<std::size_t>(permission)].display;
}

std::optional<Permission> parse_permission(std::string_view text) {
  // Full Unicode lower-casing maps only A-Z and the Kelvin sign (U+212A) to
  // the ASCII letters the names are made of; nothing else can match.
  std::string folded;
  // Folds A-Z to lower case, drops underscores and turns the Kelvin sign's three bytes into 'k'.
  // For example, "Send_Message" becomes "sendmessage", which matches SendMessage. Any other byte
  // is kept, so it cannot match.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      // Together with the loop's ++i, this steps past all three bytes of the sign.
      i += 2;
    } else if (c != '_') {
      folded += c;
    }
  }
  for (Permission permission : kAllPermissions) {
    if (folded == without_underscores(permission_name(permission))) return permission;
  }
  // "manage_drive", or any spelling that folds to "managedrive", is accepted as DriveManage.
  if (folded == "managedrive") return Permission::DriveManage;
  return std::nullopt;
}

bool grants_allow(const UserGrants& grants, Permission permission, std::optional<std::int64_t> channel_id,
                  bool private_channel) {
  // Standing is not looked at here; allows() and the callers check overrides() first.
  if (grants.empty()) return false;
  if (!grants.server_wide.empty()) {
    // A server-wide AdminAccess grant passes every permission, even on private channels.
    if (holds(grants.server_wide, Permission::AdminAccess)) return true;
    // On a private channel, the channel-bound rights need a grant for that channel. For example,
    // with only a server-wide SendMessage, private channel 7 refuses it, while a public channel 8
    // allows it.
    bool withheld = channel_id && private_channel && bound_to_private_channels(permission);
    if (!withheld && holds(grants.server_wide, permission)) return true;
  }
  // With no channel, only a server-wide grant counts.
  if (!channel_id) return holds(grants.server_wide, permission);
  auto found = grants.by_channel.find(*channel_id);
  return found != grants.by_channel.end() && holds(found->second, permission);
}

AppResult<bool> check_permission(Database& db, std::int64_t user_id, Permission permission,
                                 std::optional<std::int64_t> channel_id) {
  // User 1 is answered without touching the cache.
  if (user_id == 1) return true;
  bool private_channel = channel_id && db.private_channels().contains(*channel_id);
  PermissionCache::LoadTicket ticket{};
  {
    auto cache = db.permission_cache().lock();
    // allows() is plain code, so it is fine to call it with the lock held. The lock is released at
    // the end of this block, before any statement runs.
    if (const auto* user = cache.find(user_id)) return allows(*user, permission, channel_id, private_channel);
    ticket = cache.begin_load(user_id);
  }
  LoadedUser loaded = load_user(db, user_id);
  // The lock is taken again only for the store. An uncacheable load is never offered to the cache.
  bool stored = loaded.cacheable && db.permission_cache().lock().store(ticket, loaded.user);
  // Privacy is read again after the load, and this second value is the one the answer uses.
  private_channel = channel_id && db.private_channels().contains(*channel_id);
  return answer_from_load(loaded, stored, permission, channel_id, private_channel);
}

AppResult<bool> can_access_channel(Database& db, std::int64_t user_id, std::int64_t channel_id) {
  return check_permission(db, user_id, Permission::ViewChannel, channel_id);
}

AppResult<std::vector<bool>> can_access_channels(Database& db, std::int64_t user_id,
                                                 std::span<const std::int64_t> channel_ids) {
  // Starts with every channel allowed, which is the answer for an empty list or for user 1.
  std::vector<bool> allowed(channel_ids.size(), true);
  if (channel_ids.empty() || user_id == 1) return allowed;
  // current_user retries a load that an invalidation overtook, where check_permission would answer
  // no.
  auto user = current_user(db, user_id);
  if (!user) return Err(std::move(user).error());
  if (user->overrides()) return allowed;
  // The privacy of all the channels is looked up in one call.
  const std::vector<bool> is_private = db.private_channels().contains_each(channel_ids);
  for (std::size_t i = 0; i < channel_ids.size(); ++i)
    allowed[i] = grants_allow(*user, Permission::ViewChannel, channel_ids[i], is_private[i]);
  return allowed;
}

void invalidate_permission_cache(Database& db, std::int64_t user_id) {
  // The temporary Locked releases the lock at the end of this statement, before the name lookup.
  db.permission_cache().lock().invalidate(user_id);
  QM_DEBUG(log::kDb, "Invalidated permission cache for {}", get_display_name(db, user_id));
}

boost::asio::awaitable<AppResult<bool>> check_permission(std::shared_ptr<Database> db, std::int64_t user_id,
                                                         Permission permission,
                                                         std::optional<std::int64_t> channel_id) {
  if (user_id == 1) co_return true;
  bool private_channel = channel_id && co_await db->private_channels().async_contains(*channel_id);
  PermissionCache::LoadTicket ticket{};
  {
    auto cache = co_await db->permission_cache().async_lock();
    if (const auto* user = cache.find(user_id)) co_return allows(*user, permission, channel_id, private_channel);
    ticket = cache.begin_load(user_id);
  }
  // load_user blocks on statements, so it is handed to run and awaited, with no cache lock held.
  LoadedUser loaded = co_await run(db, [user_id](Database& d) { return load_user(d, user_id); });
  // The lock is taken only for this store and released at the end of the statement.
  bool stored = loaded.cacheable && (co_await db->permission_cache().async_lock()).store(ticket, loaded.user);
  private_channel = channel_id && co_await db->private_channels().async_contains(*channel_id);
  co_return answer_from_load(loaded, stored, permission, channel_id, private_channel);
}

boost::asio::awaitable<AppResult<bool>> can_access_channel(std::shared_ptr<Database> db, std::int64_t user_id,
                                                           std::int64_t channel_id) {
  co_return co_await check_permission(std::move(db), user_id, Permission::ViewChannel, channel_id);
}

boost::asio::awaitable<void> invalidate_permission_cache(std::shared_ptr<Database> db, std::int64_t user_id) {
  (co_await db->permission_cache().async_lock()).invalidate(user_id);
  // The name is looked up after the lock is released: checks must not wait
  // for a statement that only serves a log line.
  if (log::enabled(log::Level::Debug, log::kDb)) {
    auto name = co_await run(db, [user_id](Database& d) { return get_display_name(d, user_id); });
    QM_DEBUG(log::kDb, "Invalidated permission cache for {}", name);
  }
}

AppResult<std::int32_t> get_user_max_position(Database& db, std::int64_t user_id) {
  // The same fixed 101 as in max_position_on, returned without a query.
  if (user_id == 1) return 101;
  return db.with_connection([&](Connection& connection) { return max_position_on(connection, user_id); });
}

AppResult<bool> can_manage_group(Database& db, std::int64_t actor_id, std::int64_t group_id) {
  auto actor = get_user_max_position(db, actor_id);
  if (!actor) return Err(std::move(actor).error());
  auto group = db.with_connection([&](Connection& connection) -> AppResult<std::int64_t> {
    auto stmt = connection.prepare("SELECT position FROM user_groups WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(group_id);
    auto row = stmt->fetch_optional([](const Statement& s) { return s.get_int64(0); });
    if (!row) return Err(std::move(row).error());
    // A missing group, or a position outside int32, counts as 0.
    std::int64_t position = *row ? **row : 0;
    if (position < std::numeric_limits<std::int32_t>::min() || position > std::numeric_limits<std::int32_t>::max()) {
      return 0;
    }
    return position;
  });
  if (!group) return Err(std::move(group).error());
  // Only a strictly higher position manages a group. An actor at 50 cannot manage a group at 50,
  // and user 1 (101) cannot manage a group at 200.
  return *actor > *group;
}

AppResult<PermissionList> get_user_permissions(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<PermissionList> {
    // Reads the flag directly, not through the cache. A failed read counts as not admin, and a
    // high position does not give the fixed list.
    if (read_admin_flag(connection, user_id)) return administrator_permissions();
    // Rows come sorted by stored name and then channel, and SQLite sorts NULL first. So a name's
    // server-wide row comes before its channel rows.
    auto stmt = connection.prepare(
        "SELECT DISTINCT name, channel_id FROM ( SELECT p.name, gp.channel_id FROM group_permissions gp "
        "JOIN permissions p ON gp.permission_id = p.id JOIN group_memberships gm ON gp.group_id = gm.group_id "
        "WHERE gm.user_id = ? ) ORDER BY name, channel_id");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    PermissionList list;
    std::vector<Permission> server_wide;
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      auto permission = parse_permission(stmt->get_text(0));
      if (!permission) continue;
      auto channel = stmt->get_optional_int64(1);
      if (!channel) {
        server_wide.push_back(*permission);
      } else if (holds(server_wide, *permission)) {
        continue;
      }
      list.emplace_back(*permission, channel);
    }
    return list;
  });
}

AppResult<std::unordered_map<std::int64_t, PermissionList>> get_all_user_permissions(Database& db) {
  using Out = std::unordered_map<std::int64_t, PermissionList>;
  return db.with_connection([](Connection& connection) -> AppResult<Out> {
    Out out;
    auto admins = connection.prepare("SELECT id FROM users WHERE is_admin != 0");
    if (!admins) return Err(std::move(admins).error());
    auto admin_ids = admins->fetch_all([](const Statement& row) { return row.get_int64(0); });
    if (!admin_ids) return Err(std::move(admin_ids).error());
    // Administrators get the fixed list; finish_user then skips them.
    for (std::int64_t id : *admin_ids) out.emplace(id, administrator_permissions());

    auto names = connection.prepare("SELECT id, name FROM permissions ORDER BY name");
    if (!names) return Err(std::move(names).error());
    std::unordered_map<std::int64_t, PermissionRow> permission_rows;
    for (std::size_t rank = 0;; ++rank) {
      auto row = names->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      // Rows whose name does not parse keep their rank but no permission, and they are skipped
      // when the grants are collected.
      permission_rows.emplace(names->get_int64(0), PermissionRow{rank, parse_permission(names->get_text(1))});
    }

    auto grants = connection.prepare("SELECT group_id, permission_id, channel_id FROM group_permissions");
    if (!grants) return Err(std::move(grants).error());
    std::unordered_map<std::int64_t, std::vector<GroupGrant>> by_group;
    for (;;) {
      auto row = grants->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      by_group[grants->get_int64(0)].push_back(GroupGrant{grants->get_int64(1), grants->get_optional_int64(2)});
    }

    // Sorting by user_id keeps each user's rows together, so finish_user runs once per user when
    // the id changes, and once more after the loop.
    auto memberships = connection.prepare("SELECT user_id, group_id FROM group_memberships ORDER BY user_id");
    if (!memberships) return Err(std::move(memberships).error());
    // One user's grants as (rank of the stored name, channel, permission):
    // sorted and made distinct, they come in the order of
    // get_user_permissions, by name and then channel, server-wide first.
    struct Item {
      std::size_t rank;
      std::optional<std::int64_t> channel_id;
      Permission permission;
    };
    std::vector<Item> items;
    std::optional<std::int64_t> current;
    auto finish_user = [&] {
      // Users with no memberships never reach this point, so a non-admin without groups is missing
      // from the map. A member whose groups grant nothing gets an empty list.
      if (!current || out.contains(*current)) return;
      auto key = [](const Item& item) { return std::pair(item.rank, item.channel_id); };
      // An empty optional sorts before any channel, which matches SQL's NULL-first order.
      std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return key(a) < key(b); });
      PermissionList list;
      std::vector<Permission> server_wide;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Drops the same grant when it comes from several groups, just as DISTINCT does in
        // get_user_permissions.
        if (i > 0 && key(items[i]) == key(items[i - 1])) continue;
        const Item& item = items[i];
        if (!item.channel_id) {
          server_wide.push_back(item.permission);
        } else if (holds(server_wide, item.permission)) {
          continue;
        }
        list.emplace_back(item.permission, item.channel_id);
      }
      out.emplace(*current, std::move(list));
    };
    for (;;) {
      auto row = memberships->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      const std::int64_t user_id = memberships->get_int64(0);
      // On the first row current is empty, so the comparison is true and finish_user does nothing.
      if (user_id != current) {
        finish_user();
        items.clear();
        current = user_id;
      }
      auto group = by_group.find(memberships->get_int64(1));
      if (group == by_group.end()) continue;
      for (const GroupGrant& grant : group->second) {
        auto named = permission_rows.find(grant.permission_row);
        if (named == permission_rows.end() || !named->second.permission) continue;
        items.push_back(Item{named->second.rank, grant.channel_id, *named->second.permission});
      }
    }
    finish_user();
    return out;
  });
}

}  // namespace qm::db
