#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "base/app_error.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// Every statement that yields a UserInfo selects these columns, in this order.
inline constexpr std::string_view kUserInfoColumns =
    "id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen";

// The UserInfo of a row whose columns from `first` on are kUserInfoColumns.
AppResult<UserInfo> read_user_info(const Statement& row, int first = 0);

// The name to show for an account: its display name when set (an empty one
// included), else its username.
std::string display_name_of(const UserInfo& user);

AppResult<std::optional<UserInfo>> get_user_by_id(ConnectionSource db, std::int64_t user_id);

// The account whose username or display name is exactly `name` (case
// matters); the first SQLite returns when several match.
AppResult<std::optional<UserInfo>> get_user_by_name(Database& db, std::string_view name);

// The account a member means by `name`: the one with exactly that username,
// else the only one with exactly that display name. None when no account has
// it, or several share it as their display name (a display name is no key).
AppResult<std::optional<UserInfo>> find_named_user(Database& db, std::string_view name);

// The display name for log lines and messages; "ID <id>" when there is no
// such account or the lookup fails.
std::string get_display_name(Database& db, std::int64_t user_id);

}  // namespace qm::db
