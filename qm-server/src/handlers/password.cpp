/*
 * Changes the logged-in user's own password and then keeps only the calling session signed in.
 * After the length check and the store change, it reads the user's current token version and sends
 * a fresh session token as TokenRefreshed before the Success answer. Every other live session of
 * the user is then sent Kicked.
 */
#include "handlers/password.hpp"

#include "base/utf8.hpp"
#include "db/users.hpp"
#include "logging/log.hpp"
#include "session/registry.hpp"
#include "session/session_token.hpp"
#include "session/store_calls.hpp"

namespace qm::handlers {

namespace {

ServerMessage permission_reply(::qm::PermissionResponse response) {
  return ServerMessage(ServerMessage::PermissionResponse{std::move(response)});
}

}  // namespace

Task<void> handle_change_password(SessionContext& session, ClientMessage::ChangePassword request) {
  if (!session.logged_in()) co_return;
  // The length is counted in UTF-8 scalar values, not bytes, and a short password is refused
  // before the store is touched.
  if (utf8_scalar_count(request.new_password) < kMinPasswordLength) {
    {
      ServerMessage out = permission_reply(PermissionResponse::Error{"New password must be at least 6 characters."});
      co_await session.reply(std::move(out));
    }
    co_return;
  }
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  auto changed = co_await db::change_password(state.db, user_id, std::move(request.old_password),
                                              std::move(request.new_password));
  if (!changed) {
    {
      ServerMessage out = permission_reply(PermissionResponse::Error{changed.error().display()});
      co_await session.reply(std::move(out));
    }
    co_return;
  }
  auto version = co_await session::store::get_token_version(state, user_id);
  // A failed version read falls back to 0 for the new token.
  const std::int64_t token_version = version ? *version : 0;
  auto token = session::create_session_token(state.jwt_secret, user_id, session.current_user->username, token_version);
  if (token) {
    ServerMessage out = ServerMessage(ServerMessage::TokenRefreshed{std::move(*token)});
    co_await session.reply(std::move(out));
  } else {
    // No empty token is ever sent as if it were one.
    QM_ERROR(log::kWs, "Failed to sign a session token after a password change: {}", token.error().display());
  }
  {
    ServerMessage out = permission_reply(PermissionResponse::Success{});
    co_await session.reply(std::move(out));
  }

  std::vector<session::SessionHandle> others;
  // The other sessions are copied out inside read and delivered after it, so nothing is awaited
  // inside the registry callback.
  state.user_sessions->read(user_id, [&](const std::vector<session::SessionHandle>& handles) {
    others = session::collect_other_senders(handles, session.session_id);
  });
  const auto kicked =
      ws::share_message(ServerMessage(ServerMessage::Kicked{"Password changed. Please log in again."}));
  // One shared Kicked message goes to every other session. A failed delivery to one session is
  // ignored, and the rest still get the message.
  for (const session::SessionHandle& other : others) (void)co_await session::deliver(other, kicked);
}

}  // namespace qm::handlers
