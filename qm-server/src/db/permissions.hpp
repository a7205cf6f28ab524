#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "db/permission_cache.hpp"
#include "base/app_error.hpp"

namespace qm::db {

// The rights a group can grant, server-wide or on one channel. The order is
// fixed: the permission rows are seeded in it.
enum class Permission : std::uint8_t {
  ViewChannel,
  SendMessage,
  ManageChannels,
  ManageUsers,
  ManagePermissions,
  ManageMessages,
  AdminAccess,
  JoinVoice,
  SpeakVoice,
  DriveRead,
  DriveWrite,
  DriveManage,
  PruneAttachments,
  ManageWebhooks,
};

inline constexpr std::array<Permission, 14> kAllPermissions = {
    Permission::ViewChannel,      Permission::SendMessage, Permission::ManageChannels, Permission::ManageUsers,
    Permission::ManagePermissions, Permission::ManageMessages, Permission::AdminAccess, Permission::JoinVoice,
    Permission::SpeakVoice,       Permission::DriveRead,   Permission::DriveWrite,     Permission::DriveManage,
    Permission::PruneAttachments, Permission::ManageWebhooks,
};

// The name kept in the `permissions` table and bound in every query
// ("view_channel").
std::string_view permission_name(Permission permission);
// The name used where a message names a permission ("ViewChannel").
std::string_view permission_display_name(Permission permission);

// Case-insensitive, underscores ignored: "View_Channel", "VIEWCHANNEL" and
// "view__channel" all give ViewChannel; "manage_drive" gives DriveManage.
// Blanks are not trimmed.
std::optional<Permission> parse_permission(std::string_view text);

// (permission, channel) pairs; no channel means server-wide.
using PermissionList = std::vector<std::pair<Permission, std::optional<std::int64_t>>>;

// Whether grants `grants` give `permission` (server-wide when `channel_id`
// is none), `private_channel` telling whether that channel is private. On a
// private channel the channel-bound rights come only from grants for that
// very channel, or from a server-wide admin_access.
bool grants_allow(const UserGrants& grants, Permission permission, std::optional<std::int64_t> channel_id,
                  bool private_channel);

// Whether the user holds `permission`, server-wide or on `channel_id`. The
// administrator flag, a group position of 100 or more and user id 1 pass
// every check; otherwise the user's grants decide, read through the cache.
// Blocking: for code that already runs on the store's threads.
AppResult<bool> check_permission(Database& db, std::int64_t user_id, Permission permission,
                                 std::optional<std::int64_t> channel_id);
// check_permission(view_channel) on that channel.
AppResult<bool> can_access_channel(Database& db, std::int64_t user_id, std::int64_t channel_id);
// can_access_channel for each of `channel_ids`, one flag per id in their
// order, at the cost of one check: the user's standing, grants and the
// private-channel set are read once for all of them. A failure to read the
// grants fails the whole answer.
AppResult<std::vector<bool>> can_access_channels(Database& db, std::int64_t user_id,
                                                 std::span<const std::int64_t> channel_ids);
// Drops the user's cached grants, so that the next check loads them anew.
// Call it after the change is stored (after the commit).
void invalidate_permission_cache(Database& db, std::int64_t user_id);

// The same three for coroutines: the statements run on the store's threads,
// the locks are awaited on the caller's executor.
boost::asio::awaitable<AppResult<bool>> check_permission(std::shared_ptr<Database> db, std::int64_t user_id,
                                                         Permission permission,
                                                         std::optional<std::int64_t> channel_id);
boost::asio::awaitable<AppResult<bool>> can_access_channel(std::shared_ptr<Database> db, std::int64_t user_id,
                                                           std::int64_t channel_id);
boost::asio::awaitable<void> invalidate_permission_cache(std::shared_ptr<Database> db, std::int64_t user_id);

// The highest position among the user's groups, 0 without groups; 101 for
// user id 1, without a query.
AppResult<std::int32_t> get_user_max_position(Database& db, std::int64_t user_id);
// Whether the actor stands strictly above the group (a missing group counts
// as position 0).
AppResult<bool> can_manage_group(Database& db, std::int64_t actor_id, std::int64_t group_id);
// The user's permissions as sent to clients, sorted by stored name; a
// permission held server-wide is listed once, server-wide. The administrator
// flag gives a fixed list of twelve; positions and user id 1 count for nothing.
AppResult<PermissionList> get_user_permissions(ConnectionSource db, std::int64_t user_id);
// get_user_permissions of every user at once, in a fixed number of
// statements; users without any permission are absent.
AppResult<std::unordered_map<std::int64_t, PermissionList>> get_all_user_permissions(Database& db);

}  // namespace qm::db
