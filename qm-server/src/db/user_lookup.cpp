/*
 * Reads account rows into UserInfo and finds accounts by id, by exact name or by display name.
 * Every query selects the columns in the order read_user_info decodes, counted from `first`.
 * display_name_of and get_display_name give the name to show, with an "ID <id>" text when no
 * account can be read.
 */
#include "db/user_lookup.hpp"

namespace qm::db {

// Both times are read first, so a row whose created_at or last_seen does not parse fails before
// any field is filled; offsets 6 and 7 are those two columns.
AppResult<UserInfo> read_user_info(const Statement& row, int first) {
  auto created_at = row.get_time(first + 6);
  if (!created_at) return Err(std::move(created_at).error());
  auto last_seen = row.get_time(first + 7);
  if (!last_seen) return Err(std::move(last_seen).error());
  UserInfo user;
  user.id = row.get_int64(first);
  user.username = row.get_text(first + 1);
  user.display_name = row.get_optional_text(first + 2);
  user.avatar_url = row.get_optional_text(first + 3);
  user.avatar_color = row.get_optional_text(first + 4);
  user.accent_color = row.get_optional_text(first + 5);
  user.created_at = *created_at;
  user.last_seen = *last_seen;
  return user;
}

// Only NULL falls back to the username; an empty display name is returned as it is.
std::string display_name_of(const UserInfo& user) { return user.display_name.value_or(user.username); }

AppResult<std::optional<UserInfo>> get_user_by_id(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<UserInfo>> {
    auto stmt = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen "
        "FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    return stmt->fetch_optional([](const Statement& row) { return read_user_info(row); });
  });
}

AppResult<std::optional<UserInfo>> get_user_by_name(Database& db, std::string_view name) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<UserInfo>> {
    auto stmt = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen "
        "FROM users WHERE username = ? OR display_name = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(name, name);
    return stmt->fetch_optional([](const Statement& row) { return read_user_info(row); });
  });
}

AppResult<std::optional<UserInfo>> find_named_user(Database& db, std::string_view name) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<UserInfo>> {
    auto by_username = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen "
        "FROM users WHERE username = ?");
    if (!by_username) return Err(std::move(by_username).error());
    by_username->bind(name);
    auto user = by_username->fetch_optional([](const Statement& row) { return read_user_info(row); });
    // Returns at once on an error or on an exact username match; only a miss goes on to the
    // display-name search.
    if (!user || *user) return user;
    auto by_display_name = connection.prepare(
        "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen "
        "FROM users WHERE display_name = ? LIMIT 2");
    if (!by_display_name) return Err(std::move(by_display_name).error());
    by_display_name->bind(name);
    auto matches = by_display_name->fetch_all([](const Statement& row) { return read_user_info(row); });
    if (!matches) return Err(std::move(matches).error());
    // No match and two matches both give no account, so a display name shared by several accounts
    // never picks one of them.
    if (matches->size() != 1) return std::optional<UserInfo>();
    return std::optional<UserInfo>(std::move(matches->front()));
  });
}

std::string get_display_name(Database& db, std::int64_t user_id) {
  auto user = get_user_by_id(db, user_id);
  // A failed lookup and a missing row both fall through to the id text, e.g. "ID 42" for user 42.
  if (user && *user) return display_name_of(**user);
  return "ID " + std::to_string(user_id);
}

}  // namespace qm::db
