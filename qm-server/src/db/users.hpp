#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "base/datetime.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// A group as the user list shows it.
struct UserGroupEntry {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  std::int32_t position = 0;
  friend bool operator==(const UserGroupEntry&, const UserGroupEntry&) = default;
};

// One account of the user list: its groups highest position first (ties by
// name), and its timeout end as stored.
struct UserListRow {
  UserInfo user;
  std::vector<UserGroupEntry> groups;
  std::optional<std::string> timeout_until;
  // What a token log-in checks (see TokenAccount), so that a kept list can
  // answer it; the list as sent leaves them out.
  std::int64_t token_version = 0;
  std::optional<std::string> banned_until;  // as stored
};

struct LoginResult {
  UserInfo user;
  std::int64_t token_version = 0;
};

// Whether a stored `banned_until` (none, "permanent" or an RFC 3339 end)
// bans the account at `now`. An end that does not parse bans nobody.
bool is_banned(const std::optional<std::string>& banned_until, DateTime now);

// Every account but the reserved user 0, by username in byte order.
AppResult<std::vector<UserListRow>> get_all_users(Database& db);
AppResult<std::optional<std::string>> get_accent_color(ConnectionSource db, std::int64_t user_id);
AppResult<std::optional<std::string>> get_avatar_color(ConnectionSource db, std::int64_t user_id);
// 0 for an unknown account.
AppResult<std::int64_t> get_token_version(ConnectionSource db, std::int64_t user_id);

// What a token log-in checks, from one statement on the account's row: its
// token version (0 without the account, as get_token_version gives it), the
// account (none without it; an error when its row does not read), and
// whether it is banned now.
struct TokenAccount {
  std::int64_t token_version = 0;
  AppResult<std::optional<UserInfo>> user = std::optional<UserInfo>{};
  bool banned = false;
};
AppResult<TokenAccount> get_token_account(ConnectionSource db, std::int64_t user_id);
// Ends every session token issued so far.
AppResult<void> increment_token_version(Database& db, std::int64_t user_id);

// Permission "Cannot delete reserved system users" below id 2; Database
// "User not found" for an unknown id. The account's messages and channels
// pass to the reserved user 0, everything else of it goes.
AppResult<void> delete_user(Database& db, std::int64_t user_id);

// Sets the display name (trimmed; an empty one clears it), at most once an
// hour. Other: "You can only change your identity once per hour",
// "Display name too long (max 32 chars)", "This display name is already
// taken", "Display name cannot match an existing username".
AppResult<void> update_identity(Database& db, std::int64_t user_id, std::string_view requested,
                                DateTime now = DateTime::now());
// "#RRGGBB" as given. Other: "Invalid color format. Use #RRGGBB",
// "Invalid hex color".
AppResult<void> set_accent_color(Database& db, std::int64_t user_id, std::string_view color);
AppResult<void> set_avatar_color(Database& db, std::int64_t user_id, std::string_view color);
AppResult<void> set_avatar_url(Database& db, std::int64_t user_id, std::string_view url);
AppResult<void> clear_avatar_url(Database& db, std::int64_t user_id);

AppResult<std::vector<std::int64_t>> get_ignored_users(ConnectionSource db, std::int64_t user_id);
AppResult<void> ignore_user(Database& db, std::int64_t user_id, std::int64_t ignored_user_id);
AppResult<void> unignore_user(Database& db, std::int64_t user_id, std::int64_t ignored_user_id);

// The operations with a password. Hashing runs on the store's hashing pool,
// never on the caller's thread and never while a connection is held.

// Auth "Invalid credentials" for an unknown name or a wrong password (the
// password is checked before the ban), Banned, or Other when the stored
// hash is no PHC string. Success writes last_seen.
boost::asio::awaitable<AppResult<LoginResult>> login_user(std::shared_ptr<Database> db, std::string username,
                                                          std::string password);
// Auth "Username already taken". The account and its first group (the
// Administrator group for an administrator, else the default role) are
// stored together or not at all.
boost::asio::awaitable<AppResult<UserInfo>> create_user(std::shared_ptr<Database> db, std::string username,
                                                        std::string password,
                                                        std::optional<std::string> display_name, bool is_admin);
// Auth "User not found" or "Current password is incorrect". Ends every
// session token of the user.
boost::asio::awaitable<AppResult<void>> change_password(std::shared_ptr<Database> db, std::int64_t user_id,
                                                        std::string current_password, std::string new_password);
// Database "User not found". Ends every session token of the user.
boost::asio::awaitable<AppResult<void>> reset_password(std::shared_ptr<Database> db, std::int64_t user_id,
                                                       std::string new_password);

}  // namespace qm::db
