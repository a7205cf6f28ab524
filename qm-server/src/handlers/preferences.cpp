/*
 * Serves a member's own preferences: a notification level per channel and the ignore list. Each
 * handler checks what it can without the store and runs one store call through db::run, with the
 * requester's id captured by value. It answers with a PermissionResponse: Success, the data read,
 * or an Error carrying the store's display text. current_user is read without a test; the
 * dispatcher drops requests before log-in.
 */
#include "handlers/preferences.hpp"

#include "db/channels.hpp"
#include "db/run.hpp"
#include "db/users.hpp"

namespace qm::handlers {
namespace {

// Every answer of this file goes out as a PermissionResponse wrapped in a ServerMessage.
Task<void> reply_preference(SessionContext& session, ::qm::PermissionResponse response) {
  ServerMessage out(ServerMessage::PermissionResponse{std::move(response)});
  co_await session.reply(std::move(out));
}

// Success, or the store's failure as its display text.
Task<void> reply_preference_outcome(SessionContext& session, const AppResult<void>& outcome) {
  ::qm::PermissionResponse response = outcome ? ::qm::PermissionResponse(PermissionResponse::Success{})
                                              : ::qm::PermissionResponse(PermissionResponse::Error{outcome.error().display()});
  co_await reply_preference(session, std::move(response));
}

Task<void> reply_preference_error(SessionContext& session, std::string text) {
  ::qm::PermissionResponse response(PermissionResponse::Error{std::move(text)});
  co_await reply_preference(session, std::move(response));
}

}  // namespace

Task<void> handle_set_channel_notification_level(SessionContext& session,
                                                 PermissionRequest::SetChannelNotificationLevel request) {
  // Only 0, 1 and 2 are accepted; for -1 or 3 the member gets an Error and the store is not
  // touched.
  if (request.level < 0 || request.level > 2) {
    std::string text = "Invalid notification level";
    co_await reply_preference_error(session, std::move(text));
    co_return;
  }
  const std::int64_t user_id = session.current_user->id;
  // The job holds copies of the user id and the request, so it depends on nothing in the
  // coroutine's frame while the store runs it.
  auto store = [user_id, request](db::Database& d) {
    return db::set_notification_level(d, user_id, request.channel_id, request.level);
  };
  auto stored = co_await db::run(session.state.db, std::move(store));
  co_await reply_preference_outcome(session, stored);
}

Task<void> handle_get_channel_notification_level(SessionContext& session,
                                                 PermissionRequest::GetChannelNotificationLevel request) {
  const std::int64_t user_id = session.current_user->id;
  auto read = [user_id, request](db::Database& d) { return db::get_notification_level(d, user_id, request.channel_id); };
  auto level = co_await db::run(session.state.db, std::move(read));
  // A failed read is answered with the error's display text instead of a level.
  if (!level) {
    std::string text = level.error().display();
    co_await reply_preference_error(session, std::move(text));
    co_return;
  }
  ::qm::PermissionResponse response(PermissionResponse::ChannelNotificationLevel{*level});
  co_await reply_preference(session, std::move(response));
}

Task<void> handle_ignore_user(SessionContext& session, PermissionRequest::IgnoreUser request) {
  const std::int64_t user_id = session.current_user->id;
  // Ignoring oneself is refused before the store is asked.
  if (request.user_id == user_id) {
    std::string text = "Cannot ignore yourself";
    co_await reply_preference_error(session, std::move(text));
    co_return;
  }
  auto store = [user_id, request](db::Database& d) { return db::ignore_user(d, user_id, request.user_id); };
  auto stored = co_await db::run(session.state.db, std::move(store));
  co_await reply_preference_outcome(session, stored);
}

Task<void> handle_unignore_user(SessionContext& session, PermissionRequest::UnignoreUser request) {
  const std::int64_t user_id = session.current_user->id;
  // No self test here: the pair goes to the store as sent, and its outcome decides the answer.
  auto remove = [user_id, request](db::Database& d) { return db::unignore_user(d, user_id, request.user_id); };
  auto removed = co_await db::run(session.state.db, std::move(remove));
  co_await reply_preference_outcome(session, removed);
}

Task<void> handle_get_ignored_users(SessionContext& session) {
  const std::int64_t user_id = session.current_user->id;
  auto read = [user_id](db::Database& d) { return db::get_ignored_users(d, user_id); };
  auto ignored = co_await db::run(session.state.db, std::move(read));
  // A failed read is answered with the error's display text instead of a list.
  if (!ignored) {
    std::string text = ignored.error().display();
    co_await reply_preference_error(session, std::move(text));
    co_return;
  }
  ::qm::PermissionResponse response(PermissionResponse::IgnoredUsers{std::move(*ignored)});
  co_await reply_preference(session, std::move(response));
}

}  // namespace qm::handlers
