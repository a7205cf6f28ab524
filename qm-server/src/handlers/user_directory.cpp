/*
 * Answers reads about users and creates accounts. Each handler runs one store call through
 * db::run, combines it with live state such as the online set from metrics, and replies once with
 * a PermissionResponse. If the main read fails, most handlers end without any reply; account
 * creation replies with the store's error text instead. read_directory and read_social fetch the
 * user list plus one extra table in the same store call, and a failure of the extra read counts as
 * empty. The server figures reply is followed by a Hello message.
 */
#include "handlers/user_directory.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/dm_state.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/users.hpp"
#include "base/version.hpp"
#include "metrics/metrics_collector.hpp"
#include "session/metrics_push.hpp"
#include "session/session_ready.hpp"

namespace qm::handlers {
namespace {

// Everything the full user list needs from one store call. The entries later follow the order of
// users.
struct DirectoryReads {
  std::vector<db::UserListRow> users;
  // User id -> permissions; users without any are absent. Empty when the
  // read failed: every entry then goes out without permissions.
  std::unordered_map<std::int64_t, db::PermissionList> permissions;
};

// Runs inside a single db::run. Only the users read can fail the whole result; the permissions
// read is best effort, so the list still answers without it.
AppResult<DirectoryReads> read_directory(db::Database& d) {
  auto users = db::get_all_users(d);
  if (!users) return Err(std::move(users).error());
  DirectoryReads out{std::move(*users), {}};
  if (auto permissions = db::get_all_user_permissions(d)) out.permissions = std::move(*permissions);
  return out;
}

// Same shape as DirectoryReads, for the list every member sees.
struct SocialReads {
  std::vector<db::UserListRow> users;
  std::unordered_map<std::int64_t, std::int64_t> unread;  // empty when its read failed
};

// The unread counts are those of user_id, so each caller sees their own direct-message counts
// beside the shared user rows.
AppResult<SocialReads> read_social(db::Database& d, std::int64_t user_id) {
  auto users = db::get_all_users(d);
  if (!users) return Err(std::move(users).error());
  SocialReads out{std::move(*users), {}};
  if (auto unread = db::get_dm_unread_counts(d, user_id)) out.unread = std::move(*unread);
  return out;
}

}  // namespace

// The grants come from the caller's own id, never from the request. A failed read sends no reply
// at all.
Task<void> handle_get_user_permissions(SessionContext& session, PermissionRequest::GetUserPermissions, bool) {
  auto read = [user_id = session.current_user->id](db::Database& d) { return db::get_user_permissions(d, user_id); };
  auto permissions = co_await db::run(session.state.db, std::move(read));
  if (!permissions) co_return;
  PermissionResponse out(PermissionResponse::UserPermissions{to_permission_grants(*permissions)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_get_all_users(SessionContext& session, PermissionRequest::GetAllUsers, bool) {
  auto read = [](db::Database& d) { return read_directory(d); };
  auto directory = co_await db::run(session.state.db, std::move(read));
  if (!directory) co_return;
  const std::unordered_set<std::int64_t> online = co_await session.state.metrics->get_online_users();
  // to_user_list_entry takes an unread map, so an empty one is passed here because this list shows
  // no counts.
  const std::unordered_map<std::int64_t, std::int64_t> no_unread;
  const DateTime now = DateTime::now();
  std::vector<UserListEntry> entries;
  entries.reserve(directory->users.size());
  for (const db::UserListRow& row : directory->users) {
    UserListEntry entry = session::to_user_list_entry(row, online, no_unread, now);
    // The directory counts nobody's unread messages.
    entry.unread_count.reset();
    // A user missing from the map keeps whatever permissions to_user_list_entry gave the entry.
    // That covers both users with no permissions and every user after a failed permissions read.
    if (auto found = directory->permissions.find(row.user.id); found != directory->permissions.end()) {
      entry.permissions = to_permission_grants(found->second);
    }
    entries.push_back(std::move(entry));
  }
  PermissionResponse out(PermissionResponse::AllUsers{std::move(entries)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_get_social_user_list(SessionContext& session, PermissionRequest::GetSocialUserList, bool) {
  auto read = [user_id = session.current_user->id](db::Database& d) { return read_social(d, user_id); };
  auto social = co_await db::run(session.state.db, std::move(read));
  if (!social) co_return;
  const std::unordered_set<std::int64_t> online = co_await session.state.metrics->get_online_users();
  const DateTime now = DateTime::now();
  std::vector<UserListEntry> entries;
  entries.reserve(social->users.size());
  // Counts come from the caller's unread map. If that read failed, every entry gets what
  // to_user_list_entry makes from an empty map.
  for (const db::UserListRow& row : social->users) entries.push_back(session::to_user_list_entry(row, online, social->unread, now));
  PermissionResponse out(PermissionResponse::SocialUserList{std::move(entries)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_get_server_metrics(SessionContext& session, PermissionRequest::GetServerMetrics, bool) {
  session::ServerMetrics figures = co_await session::collect_server_metrics(session.state);
  {
    // The block ends the response's life before the Hello is built and sent.
    PermissionResponse out(std::move(figures));
    co_await reply_permission(session, std::move(out));
  }
  // The Hello carries the server version and both protocol version constants, as at the start of a
  // session.
  ServerMessage hello{ServerMessage::Hello{std::string(kServerVersion), kProtocolVersion, kMinProtocolVersion}};
  co_await session.reply(std::move(hello));
}

Task<void> handle_create_user(SessionContext& session, PermissionRequest::CreateUser request, bool) {
  // The store logs the new account; nothing changes for anyone else's rights.
  auto created = co_await db::create_user(session.state.db, std::move(request.username), std::move(request.password),
                                          std::nullopt, request.is_admin);
  // The display text of the store's error is the whole reply.
  if (!created) {
    co_await reply_permission_error(session, created.error().display());
    co_return;
  }
  PermissionResponse out(PermissionResponse::Success{});
  co_await reply_permission(session, std::move(out));
}

}  // namespace qm::handlers
