#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/permissions.hpp"
#include "db/store_write.hpp"
#include "base/app_error.hpp"
#include "base/datetime.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// The built-in groups. The Administrator group is known by its name, the
// default group by its flag.
inline constexpr std::string_view kAdministratorGroup = "Administrator";
inline constexpr std::string_view kDefaultGroup = "Default";
// What a Default group that the store creates may do, server-wide.
inline constexpr std::array<Permission, 6> kDefaultGroupPermissions = {
    Permission::ViewChannel, Permission::SendMessage, Permission::JoinVoice,
    Permission::SpeakVoice,  Permission::DriveRead,   Permission::DriveWrite,
};

struct GroupMember {
  std::int64_t id = 0;
  std::string username;
  DateTime created_at;
  DateTime last_seen;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

// None of these checks who asks: the request handling checks rights and
// group positions first. Each write runs in one transaction, and the cached
// grants of every user whose grants it changes are dropped after the commit.

// The Administrator group's id, creating the group when missing; it is
// (re)granted every permission server-wide each time.
AppResult<std::int64_t> ensure_admin_group(Database& db);
// The default group's id, creating "Default" with its six grants when no
// group is the default one.
AppResult<std::int64_t> ensure_default_group(Database& db);
// A second add of the same pair changes nothing; a missing user or group is
// a Database error.
AppResult<void> add_user_to_group(Database& db, std::int64_t user_id, std::int64_t group_id);
AppResult<void> add_user_to_default_group(Database& db, std::int64_t user_id);
// Puts a new user into the default group, unless the setting
// use_default_role says otherwise (anything but "true"; missing is "true").
AppResult<void> assign_default_role(Database& db, std::int64_t user_id);

// Highest position first, equal positions by name; member_count always set.
AppResult<std::vector<UserGroup>> get_all_groups(Database& db);
// By username.
AppResult<std::vector<GroupMember>> get_group_members(Database& db, std::int64_t group_id);

// Grants at most once per group, permission and place (server-wide counts
// as one place).
AppResult<void> grant_group_permission(Database& db, std::int64_t group_id, Permission permission,
                                       std::optional<std::int64_t> channel_id);
// Without a channel only the server-wide grant goes; with one, only that
// channel's. Revoking what is not granted is no failure.
AppResult<void> revoke_group_permission(Database& db, std::int64_t group_id, Permission permission,
                                        std::optional<std::int64_t> channel_id);
// Sorted by stored name, the server-wide grant of a name before its
// channel grants; unknown stored names are left out.
AppResult<PermissionList> get_group_permissions(Database& db, std::int64_t group_id);
AppResult<bool> group_has_server_permission(Database& db, std::int64_t group_id, std::string_view permission_name);

// Other: "Group name already exists" for a taken name.
AppResult<std::int64_t> create_group(Database& db, std::string_view name, std::optional<std::string_view> description,
                                     std::optional<std::string_view> color, std::int32_t position);
// Other: "Cannot delete the default group". The members move to the default
// group (once: a member already there keeps his one membership).
AppResult<void> delete_group(Database& db, std::int64_t group_id);
AppResult<void> update_group_position(Database& db, std::int64_t group_id, std::int32_t position);
// Permission: "The server owner cannot be removed from the Administrator
// role." for user 1 and the group of that name. A user left without any
// group lands in the default group.
AppResult<void> remove_user_from_group(Database& db, std::int64_t user_id, std::int64_t group_id);

// Gives a channel just stored its grants: the Administrator group, every
// group at or above the creator's highest position and, for a public
// channel, the default group. A private channel gets the rights that fit its
// kind; a public one gets, per group, the channel form of each fitting
// server-wide grant.
AppResult<void> grant_new_channel_permissions(Database& db, std::int64_t channel_id, std::int64_t creator_id,
                                              bool is_text, bool is_voice, bool is_private);

// The same operations as building blocks of a larger write, on its
// connection (inside the caller's transaction): they note whose grants
// change in `write`, for the caller to drop after its commit.
AppResult<std::int64_t> ensure_admin_group(StoreWrite& write);
AppResult<std::int64_t> ensure_default_group(StoreWrite& write);
AppResult<void> add_user_to_group(StoreWrite& write, std::int64_t user_id, std::int64_t group_id);
AppResult<void> add_user_to_default_group(StoreWrite& write, std::int64_t user_id);
AppResult<void> assign_default_role(StoreWrite& write, std::int64_t user_id);
AppResult<void> grant_group_permission(StoreWrite& write, std::int64_t group_id, Permission permission,
                                       std::optional<std::int64_t> channel_id);
AppResult<void> grant_new_channel_permissions(StoreWrite& write, std::int64_t channel_id, std::int64_t creator_id,
                                              bool is_text, bool is_voice, bool is_private);
AppResult<std::vector<GroupMember>> get_group_members(Connection& connection, std::int64_t group_id);

}  // namespace qm::db
