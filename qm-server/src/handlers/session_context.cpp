/*
 * Implements the session's two reply calls and the name helpers that handlers use in log lines and
 * answers.
 */
#include "handlers/session_context.hpp"

#include <fmt/format.h>

#include "session/store_calls.hpp"

namespace qm::handlers {

// The message is wrapped with ws::share_message before it is queued, and the send's result is
// dropped.
Task<void> SessionContext::reply(ServerMessage message) {
  (void)co_await messages.send(ws::share_message(std::move(message)));
}

Task<void> SessionContext::reply(ws::OutgoingMessage message) { (void)co_await messages.send(std::move(message)); }

std::string session_log_name(const std::optional<UserInfo>& user) {
  if (!user) return "unauthenticated";
  return user->display_name ? *user->display_name : user->username;
}

std::string display_name_or_unnamed(const std::optional<UserInfo>& user) {
  if (user && user->display_name) return *user->display_name;
  return "[unnamed]";
}

// A failed store lookup and an unknown id both keep the fallback name, so user 42 becomes "ID 42".
Task<std::string> resolve_display_name(const session::AppState& state, std::int64_t user_id) {
  auto user = co_await session::store::get_user_by_id(state, user_id);
  std::string name = fmt::format("ID {}", user_id);
  if (user && *user) name = (*user)->display_name ? *(*user)->display_name : (*user)->username;
  co_return name;
}

}  // namespace qm::handlers
