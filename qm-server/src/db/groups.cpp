/*
 * Keeps user groups, their memberships and their permission grants in the store. Functions taking
 * a StoreWrite run on the caller's connection inside a write the caller opened, and report every
 * user whose rights may have changed through grants_changed. The Database overloads wrap each of
 * them in write_in_transaction, or run plain reads through with_connection. A step that fails
 * midway is handed to go_on_after, which either ends the write with its error or lets the code
 * carry on. The Administrator and Default groups are created on demand with their fixed
 * server-wide permission sets, and the default group takes in users left with no group.
 */
#include "db/groups.hpp"

#include <algorithm>
#include <limits>

#include "db/time_text.hpp"
#include "logging/log.hpp"

namespace qm::db {
namespace {

// Runs a query whose first column is an id and collects every row's id in the order the query
// returns them; no rows gives an empty vector, not an error.
template <class... Args>
AppResult<std::vector<std::int64_t>> select_ids(Connection& connection, std::string_view sql, const Args&... args) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(args...);
  return stmt->fetch_all([](const Statement& row) { return row.get_int64(0); });
}

// An INSERT ... RETURNING id.
template <class... Args>
AppResult<std::int64_t> insert_returning_id(Connection& connection, std::string_view sql, const Args&... args) {
  // select_id yields an optional id; a statement that returns no row becomes AppError::no_rows, so
  // callers never get a made-up id.
  auto id = select_id(connection, sql, args...);
  if (!id) return Err(std::move(id).error());
  if (!*id) return Err(AppError::no_rows());
  return **id;
}

// Maps a Permission to its row id through its name; a name missing from the permissions table is a
// database error that names it, since no grant or revoke can go on without the id.
AppResult<std::int64_t> permission_id(Connection& connection, Permission permission) {
  auto id = select_id(connection, "SELECT id FROM permissions WHERE name = ?", permission_name(permission));
  if (!id) return Err(std::move(id).error());
  if (!*id) return Err(AppError::database("Permission not found: " + std::string(permission_name(permission))));
  return **id;
}

// Flags every current member of the group through grants_changed. It must run while the members
// still belong to the group, which is why delete_group calls it before moving memberships.
AppResult<void> note_members(StoreWrite& write, std::int64_t group_id) {
  auto members = get_group_members(write.connection(), group_id);
  if (!members) return Err(std::move(members).error());
  for (const auto& member : *members) write.grants_changed(member.id);
  return {};
}

// True only for a server-wide grant (channel_id NULL); a grant of the same permission on some
// channel does not count.
AppResult<bool> has_server_permission(Connection& connection, std::int64_t group_id, std::string_view name) {
  auto stmt = connection.prepare(
      "SELECT 1 FROM group_permissions gp JOIN permissions p ON gp.permission_id = p.id "
      "WHERE gp.group_id = ? AND p.name = ? AND gp.channel_id IS NULL");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(group_id, name);
  auto row = stmt->fetch_optional([](const Statement&) { return true; });
  if (!row) return Err(std::move(row).error());
  return row->has_value();
}

// Appends the id unless it is already there, keeping first-seen order, so no group is collected
// twice in grant_new_channel_permissions.
void add_once(std::vector<std::int64_t>& ids, std::int64_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

// --- Building blocks on the caller's connection ------------------------------

AppResult<std::int64_t> ensure_admin_group(StoreWrite& write) {
  auto& connection = write.connection();
  // Looked up by name, not by a flag; when absent it is created at position 100, above the Default
  // group's 10.
  auto found = select_id(connection, "SELECT id FROM user_groups WHERE name = 'Administrator'");
  if (!found) return Err(std::move(found).error());
  std::int64_t group_id = 0;
  if (*found) {
    group_id = **found;
  } else {
    auto created = insert_returning_id(
        connection,
        "INSERT INTO user_groups (name, description, color, is_default, position, created_at) "
        "VALUES ('Administrator', 'Full server control', '#EF4444', 0, 100, ?) RETURNING id",
        now_time_text());
    if (!created) return Err(std::move(created).error());
    group_id = *created;
  }
  // Runs on every call, not only after creation: the guarded insert in grant_group_permission
  // makes a repeated grant a no-op, so an existing Administrator group picks up any permission
  // added to kAllPermissions.
  for (Permission permission : kAllPermissions) {
    if (auto granted = grant_group_permission(write, group_id, permission, std::nullopt); !granted) {
      if (auto fatal = write.go_on_after(granted.error()); !fatal) return Err(std::move(fatal).error());
    }
  }
  return group_id;
}

AppResult<std::int64_t> ensure_default_group(StoreWrite& write) {
  auto& connection = write.connection();
  // A lookup that finds a group returns at once, without re-granting anything, unlike
  // ensure_admin_group.
  auto found = select_id(connection, "SELECT id FROM user_groups WHERE is_default = 1");
  if (found && *found) return **found;
  if (!found) {
    // Goes on as if there were no default group: the insert below then
    // either works or reports why.
    if (auto fatal = write.go_on_after(found.error()); !fatal) return Err(std::move(fatal).error());
  }
  auto created = insert_returning_id(
      connection,
      "INSERT INTO user_groups (name, description, color, is_default, position, created_at) "
      "VALUES ('Default', 'Default group for new users', '#6B7280', 1, 10, ?) RETURNING id",
      now_time_text());
  if (!created) return Err(std::move(created).error());
  // The default permission set is granted only here, when the group is created by this call.
  for (Permission permission : kDefaultGroupPermissions) {
    if (auto granted = grant_group_permission(write, *created, permission, std::nullopt); !granted) {
      if (auto fatal = write.go_on_after(granted.error()); !fatal) return Err(std::move(fatal).error());
    }
  }
  return *created;
}

AppResult<void> add_user_to_group(StoreWrite& write, std::int64_t user_id, std::int64_t group_id) {
  // INSERT OR IGNORE makes a repeated membership a no-op, yet the user is still flagged through
  // grants_changed.
  auto added = write.connection().execute(
      "INSERT OR IGNORE INTO group_memberships (user_id, group_id, added_at) VALUES (?, ?, ?)", user_id, group_id,
      now_time_text());
  if (!added) return Err(std::move(added).error());
  write.grants_changed(user_id);
  return {};
}

// Creates the default group first when it is missing, so the membership always has a group to
// point at.
AppResult<void> add_user_to_default_group(StoreWrite& write, std::int64_t user_id) {
  auto group_id = ensure_default_group(write);
  if (!group_id) return Err(std::move(group_id).error());
  return add_user_to_group(write, user_id, *group_id);
}

AppResult<void> assign_default_role(StoreWrite& write, std::int64_t user_id) {
  auto& connection = write.connection();
  auto stmt = connection.prepare("SELECT value FROM server_settings WHERE key = ?");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind("use_default_role");
  auto setting = stmt->fetch_optional([](const Statement& row) { return row.get_text(0); });
  if (!setting) return Err(std::move(setting).error());

  // A missing setting counts as "true"; any stored text other than exactly "true" (say "1" or
  // "TRUE") turns the assignment off.
  if (setting->value_or("true") == "true") {
    auto group_id = ensure_default_group(write);
    if (!group_id) return Err(std::move(group_id).error());
    QM_DEBUG(log::kDb, "Granting Default role to {}", display_name_on(connection, user_id));
    if (auto added = add_user_to_group(write, user_id, *group_id); !added) return added;
  } else {
    QM_DEBUG(log::kDb, "Auto-assign role is disabled; {} created with no roles.", display_name_on(connection, user_id));
  }
  // Flagged on both branches, so a user created with no roles is still reported.
  write.grants_changed(user_id);
  return {};
}

AppResult<void> grant_group_permission(StoreWrite& write, std::int64_t group_id, Permission permission,
                                       std::optional<std::int64_t> channel_id) {
  auto& connection = write.connection();
  auto id = permission_id(connection, permission);
  if (!id) return Err(std::move(id).error());
  // The UNIQUE rule of the table counts two server-wide grants (NULL
  // channels) as different, hence the explicit test, done in the same
  // statement so that concurrent grants cannot both pass it.
  auto inserted = connection.execute(
      "INSERT OR IGNORE INTO group_permissions (group_id, permission_id, channel_id, created_at) "
      "SELECT ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM group_permissions "
      "WHERE group_id = ? AND permission_id = ? AND channel_id IS ?)",
      group_id, *id, channel_id, now_time_text(), group_id, *id, channel_id);
  if (!inserted) return Err(std::move(inserted).error());
  // Members are flagged even when the insert was skipped because the grant already existed.
  return note_members(write, group_id);
}

// Members come in username order; a created_at or last_seen that fails to convert fails the whole
// list rather than dropping that row.
AppResult<std::vector<GroupMember>> get_group_members(Connection& connection, std::int64_t group_id) {
  auto stmt = connection.prepare(
      "SELECT u.id, u.username, u.created_at, u.last_seen FROM users u JOIN group_memberships gm "
      "ON u.id = gm.user_id WHERE gm.group_id = ? ORDER BY u.username");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(group_id);
  return stmt->fetch_all([](const Statement& row) -> AppResult<GroupMember> {
    auto created_at = row.get_time(2);
    if (!created_at) return Err(std::move(created_at).error());
    auto last_seen = row.get_time(3);
    if (!last_seen) return Err(std::move(last_seen).error());
    return GroupMember{row.get_int64(0), row.get_text(1), *created_at, *last_seen};
  });
}

AppResult<void> grant_new_channel_permissions(StoreWrite& write, std::int64_t channel_id, std::int64_t creator_id,
                                              bool is_text, bool is_voice, bool is_private) {
  auto& connection = write.connection();
  std::vector<std::int64_t> groups;
  // The Administrator group is collected first; if ensure_admin_group fails and go_on_after lets
  // it pass, the channel goes on without it.
  if (auto admin = ensure_admin_group(write)) {
    add_once(groups, *admin);
  } else if (auto fatal = write.go_on_after(admin.error()); !fatal) {
    return Err(std::move(fatal).error());
  }

  // Unlike get_user_max_position, no rule for user 1: his groups decide.
  auto stmt = connection.prepare(
      "SELECT COALESCE(MAX(ug.position), 0) as max_pos FROM group_memberships gm "
      "JOIN user_groups ug ON gm.group_id = ug.id WHERE gm.user_id = ?");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(creator_id);
  auto creator_position = stmt->fetch_optional([](const Statement& row) { return row.get_int64(0); });
  if (!creator_position) return Err(std::move(creator_position).error());
  // The creator's highest group position, 0 when he is in no group (COALESCE). E.g. a creator only
  // in Default (10) collects Default, Administrator (100) and any group at 10 or above; one in no
  // group collects every group with position >= 0.
  std::int64_t position = creator_position->value_or(0);

  auto above = select_ids(connection, "SELECT id FROM user_groups WHERE position >= ?", position);
  if (!above) return Err(std::move(above).error());
  for (std::int64_t id : *above) add_once(groups, id);

  // Public channels also open to the default group; private ones stay with the collected groups at
  // or above the creator.
  if (!is_private) {
    if (auto default_group = ensure_default_group(write)) {
      add_once(groups, *default_group);
    } else if (auto fatal = write.go_on_after(default_group.error()); !fatal) {
      return Err(std::move(fatal).error());
    }
  }

  // A failed grant goes to go_on_after: its success lets the loops move to the next grant, its
  // error is returned and ends the whole call.
  auto grant = [&](std::int64_t group_id, Permission permission) -> AppResult<void> {
    if (auto granted = grant_group_permission(write, group_id, permission, channel_id); !granted) {
      return write.go_on_after(granted.error());
    }
    return {};
  };

  // Private channel: a fixed set, ViewChannel plus JoinVoice and SpeakVoice for voice and
  // SendMessage, ManageMessages and ManageChannels for text, given to every collected group. E.g.
  // a private channel that is voice only gets three grants per group.
  if (is_private) {
    std::vector<Permission> rights = {Permission::ViewChannel};
    if (is_voice) rights.insert(rights.end(), {Permission::JoinVoice, Permission::SpeakVoice});
    if (is_text) {
      rights.insert(rights.end(), {Permission::SendMessage, Permission::ManageMessages, Permission::ManageChannels});
    }
    for (std::int64_t group_id : groups) {
      for (Permission permission : rights) {
        if (auto done = grant(group_id, permission); !done) return done;
      }
    }
    return {};
  }

  // Public channel: each permission named in the table is copied onto the channel for every
  // collected group that already holds it server-wide. Names that don't parse are skipped, and
  // voice rights and SendMessage are left out for channels without voice or text.
  auto names_stmt = connection.prepare("SELECT name FROM permissions");
  if (!names_stmt) return Err(std::move(names_stmt).error());
  auto names = names_stmt->fetch_all([](const Statement& row) { return row.get_text(0); });
  if (!names) return Err(std::move(names).error());
  for (const auto& name : *names) {
    auto permission = parse_permission(name);
    if (!permission) continue;
    if (!is_voice && (*permission == Permission::JoinVoice || *permission == Permission::SpeakVoice)) continue;
    if (!is_text && *permission == Permission::SendMessage) continue;
    for (std::int64_t group_id : groups) {
      // A failed check goes to go_on_after; when tolerated, only this group misses this permission
      // and the loop goes on.
      auto held = has_server_permission(connection, group_id, permission_name(*permission));
      if (!held) {
        if (auto fatal = write.go_on_after(held.error()); !fatal) return Err(std::move(fatal).error());
        continue;
      }
      if (!*held) continue;
      if (auto done = grant(group_id, *permission); !done) return done;
    }
  }
  return {};
}

// --- Operations on the handle -------------------------------------------------

AppResult<std::int64_t> ensure_admin_group(Database& db) {
  // Handle overloads: each change runs its StoreWrite version inside write_in_transaction, so all
  // of its steps share that one transaction.
  return write_in_transaction(db, [](StoreWrite& write) { return ensure_admin_group(write); });
}

AppResult<std::int64_t> ensure_default_group(Database& db) {
  return write_in_transaction(db, [](StoreWrite& write) { return ensure_default_group(write); });
}

AppResult<void> add_user_to_group(Database& db, std::int64_t user_id, std::int64_t group_id) {
  return write_in_transaction(db, [&](StoreWrite& write) { return add_user_to_group(write, user_id, group_id); });
}

AppResult<void> add_user_to_default_group(Database& db, std::int64_t user_id) {
  return write_in_transaction(db, [&](StoreWrite& write) { return add_user_to_default_group(write, user_id); });
}

AppResult<void> assign_default_role(Database& db, std::int64_t user_id) {
  return write_in_transaction(db, [&](StoreWrite& write) { return assign_default_role(write, user_id); });
}

AppResult<std::vector<UserGroup>> get_all_groups(Database& db) {
  // The LEFT JOIN keeps groups with no members, counted as 0; groups come highest position first,
  // ties by name.
  return db.with_connection([](Connection& connection) -> AppResult<std::vector<UserGroup>> {
    auto stmt = connection.prepare(
        "SELECT ug.id, ug.name, ug.description, ug.color, ug.is_default, ug.position, ug.created_at, "
        "COUNT(gm.user_id) as member_count FROM user_groups ug LEFT JOIN group_memberships gm "
        "ON ug.id = gm.group_id GROUP BY ug.id, ug.name, ug.description, ug.color, ug.is_default, ug.position, "
        "ug.created_at ORDER BY ug.position DESC, ug.name ASC");
    if (!stmt) return Err(std::move(stmt).error());
    return stmt->fetch_all([](const Statement& row) -> AppResult<UserGroup> {
      auto created_at = row.get_time(6);
      if (!created_at) return Err(std::move(created_at).error());
      UserGroup group;
      group.id = row.get_int64(0);
      group.name = row.get_text(1);
      group.description = row.get_optional_text(2);
      group.color = row.get_optional_text(3);
      group.is_default = row.get_bool(4);
      group.position = static_cast<std::int32_t>(row.get_int64(5));
      group.created_at = *created_at;
      group.member_count = static_cast<std::int32_t>(row.get_int64(7));
      return group;
    });
  });
}

AppResult<std::vector<GroupMember>> get_group_members(Database& db, std::int64_t group_id) {
  return db.with_connection([&](Connection& connection) { return get_group_members(connection, group_id); });
}

AppResult<void> grant_group_permission(Database& db, std::int64_t group_id, Permission permission,
                                       std::optional<std::int64_t> channel_id) {
  return write_in_transaction(
      db, [&](StoreWrite& write) { return grant_group_permission(write, group_id, permission, channel_id); });
}

AppResult<void> revoke_group_permission(Database& db, std::int64_t group_id, Permission permission,
                                        std::optional<std::int64_t> channel_id) {
  return write_in_transaction(db, [&](StoreWrite& write) -> AppResult<void> {
    auto& connection = write.connection();
    auto id = permission_id(connection, permission);
    if (!id) return Err(std::move(id).error());
    auto deleted = connection.execute(
        "DELETE FROM group_permissions WHERE group_id = ? AND permission_id = ? "
        "AND (channel_id IS NULL AND ? IS NULL OR channel_id = ?)",
        group_id, *id, channel_id, channel_id);
    if (!deleted) return Err(std::move(deleted).error());
    // Members are flagged after the delete, even when no grant matched.
    return note_members(write, group_id);
  });
}

AppResult<PermissionList> get_group_permissions(Database& db, std::int64_t group_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<PermissionList> {
    auto stmt = connection.prepare(
        "SELECT p.name, gp.channel_id FROM group_permissions gp JOIN permissions p ON gp.permission_id = p.id "
        "WHERE gp.group_id = ? ORDER BY p.name, gp.channel_id");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(group_id);
    PermissionList list;
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) return list;
      // Rows come ordered by name, then channel; a name that does not parse as a Permission is
      // skipped instead of failing the list, and a NULL channel becomes an empty optional, meaning
      // server-wide.
      if (auto permission = parse_permission(stmt->get_text(0))) {
        list.emplace_back(*permission, stmt->get_optional_int64(1));
      }
    }
  });
}

AppResult<bool> group_has_server_permission(Database& db, std::int64_t group_id, std::string_view permission_name) {
  return db.with_connection(
      [&](Connection& connection) { return has_server_permission(connection, group_id, permission_name); });
}

AppResult<std::int64_t> create_group(Database& db, std::string_view name, std::optional<std::string_view> description,
                                     std::optional<std::string_view> color, std::int32_t position) {
  // A plain connection call, not write_in_transaction, and nobody is flagged: a new group has no
  // members yet and is never the default.
  auto created = db.with_connection([&](Connection& connection) {
    return insert_returning_id(connection,
                               "INSERT INTO user_groups (name, description, color, is_default, position, created_at) "
                               "VALUES (?, ?, ?, 0, ?, ?) RETURNING id",
                               name, description, color, position, now_time_text());
  });
  // A unique violation is turned into the client text "Group name already exists"; every other
  // error passes through unchanged.
  if (!created && is_unique_violation(created.error())) return Err(AppError::other("Group name already exists"));
  return created;
}

AppResult<void> delete_group(Database& db, std::int64_t group_id) {
  return write_in_transaction(db, [&](StoreWrite& write) -> AppResult<void> {
    auto& connection = write.connection();
    auto stmt = connection.prepare("SELECT is_default FROM user_groups WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(group_id);
    auto is_default = stmt->fetch_optional([](const Statement& row) { return row.get_bool(0); });
    if (!is_default) return Err(std::move(is_default).error());
    // An id with no row reads as not default and the deletion goes on; only the default group
    // itself is refused.
    if (is_default->value_or(false)) return Err(AppError::other("Cannot delete the default group"));

    // Flagged before the memberships move, since afterwards get_group_members no longer finds the
    // members moved to the default group.
    if (auto noted = note_members(write, group_id); !noted) return noted;
    // The members need a default group to land in, so one is created when missing.
    auto default_group = ensure_default_group(write);
    if (!default_group) return Err(std::move(default_group).error());
    // Members already in the default group keep their one membership there;
    // their membership of this group goes with the group.
    auto moved = connection.execute(
        "UPDATE group_memberships SET group_id = ? WHERE group_id = ? "
        "AND user_id NOT IN (SELECT user_id FROM group_memberships WHERE group_id = ?)",
        *default_group, group_id, *default_group);
    if (!moved) return Err(std::move(moved).error());
    // The group's grants are removed before the group row.
    auto grants = connection.execute("DELETE FROM group_permissions WHERE group_id = ?", group_id);
    if (!grants) return Err(std::move(grants).error());
    auto deleted = connection.execute("DELETE FROM user_groups WHERE id = ?", group_id);
    if (!deleted) return Err(std::move(deleted).error());
    return {};
  });
}

AppResult<void> update_group_position(Database& db, std::int64_t group_id, std::int32_t position) {
  // A position of 100 or more passes every check: the members' rights
  // change with it, and so must what their sessions follow.
  return write_in_transaction(db, [&](StoreWrite& write) -> AppResult<void> {
    auto updated = write.connection().execute("UPDATE user_groups SET position = ? WHERE id = ?", position, group_id);
    if (!updated) return Err(std::move(updated).error());
    return note_members(write, group_id);
  });
}

AppResult<void> remove_user_from_group(Database& db, std::int64_t user_id, std::int64_t group_id) {
  return write_in_transaction(db, [&](StoreWrite& write) -> AppResult<void> {
    auto& connection = write.connection();
    // User 1 is kept in the group named kAdministratorGroup; the refusal applies only when the
    // name lookup succeeds and returns that name.
    if (user_id == 1) {
      auto stmt = connection.prepare("SELECT name FROM user_groups WHERE id = ?");
      if (stmt) {
        stmt->bind(group_id);
        auto name = stmt->fetch_optional([](const Statement& row) { return row.get_text(0); });
        if (name && *name && **name == kAdministratorGroup) {
          return Err(AppError::permission("The server owner cannot be removed from the Administrator role."));
        }
      }
    }
    auto removed =
        connection.execute("DELETE FROM group_memberships WHERE user_id = ? AND group_id = ?", user_id, group_id);
    if (!removed) return Err(std::move(removed).error());
    write.grants_changed(user_id);

    std::int64_t remaining = 0;
    auto stmt = connection.prepare("SELECT COUNT(*) as count FROM group_memberships WHERE user_id = ?");
    if (stmt) {
      stmt->bind(user_id);
      auto count = stmt->fetch_optional([](const Statement& row) { return row.get_int64(0); });
      if (count && *count) {
        remaining = **count;
      } else if (!count) {
        if (auto fatal = write.go_on_after(count.error()); !fatal) return fatal;
      }
    }
    // E.g. a user whose only group is the one removed ends with a count of 0 and is put back in
    // the default group; a user still in another group keeps just that one.
    if (remaining == 0) {
      // Nobody is left without a group: the default group takes him back.
      if (auto added = add_user_to_default_group(write, user_id); !added) {
        if (auto fatal = write.go_on_after(added.error()); !fatal) return fatal;
      }
    }
    return {};
  });
}

AppResult<void> grant_new_channel_permissions(Database& db, std::int64_t channel_id, std::int64_t creator_id,
                                              bool is_text, bool is_voice, bool is_private) {
  // One transaction covers the Administrator and Default groups this may create and every channel
  // grant it writes.
  return write_in_transaction(db, [&](StoreWrite& write) {
    return grant_new_channel_permissions(write, channel_id, creator_id, is_text, is_voice, is_private);
  });
}

}  // namespace qm::db
