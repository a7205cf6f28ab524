/*
 * Ends sessions. keepalive_expired tells the caller when a connection has been silent too long.
 * handle_logout marks the session for ending and bumps the user's token version. end_session
 * removes a logged-in session from the registry; when it was the user's last session, it clears
 * the user's online entries and broadcasts an offline status. In either case it then leaves any
 * voice channel under the voice mutex and rebroadcasts the voice sessions.
 */
#include "handlers/lifecycle.hpp"

#include "db/run.hpp"
#include "db/users.hpp"
#include "db/voice_sessions.hpp"
#include "logging/log.hpp"
#include "metrics/metrics_collector.hpp"
#include "session/registry.hpp"

namespace qm::handlers {

bool keepalive_expired(const SessionContext& session, runtime::Instant now) {
  // Silence of exactly kSilenceLimit still counts as alive; only a longer silence expires.
  if (now - session.last_activity <= kSilenceLimit) return false;
  QM_INFO(log::kWs, "Client timeout: No Pong received from {}", session_log_name(session.current_user));
  return true;
}

Task<void> handle_logout(SessionContext& session) {
  // Set before the log-in check, so a session that never logged in still ends.
  session.end_requested = true;
  if (!session.logged_in()) co_return;
  const std::int64_t user_id = session.current_user->id;
  auto revoke = [user_id](db::Database& d) { return db::increment_token_version(d, user_id); };
  if (auto revoked = co_await db::run(session.state.db, std::move(revoke)); !revoked) {
    // The user believes every saved token is dead now; they are not.
    QM_ERROR(log::kWs, "Failed to revoke the tokens of '{}' at log-out: {}",
             display_name_or_unnamed(session.current_user), revoked.error().display());
  }
  QM_INFO(log::kWs, "'{}' logged out", display_name_or_unnamed(session.current_user));
}

Task<void> end_session(SessionContext& session) {
  if (!session.logged_in()) co_return;
  session::AppState& state = session.state;
  const UserInfo& user = *session.current_user;
  const std::string name = display_name_or_unnamed(session.current_user);

  // The count of this user's sessions left after removal; 0 means this session was the last.
  const std::size_t remaining = session::remove_user_session(state, user.id, session.session_id);
  if (remaining == 0) {
    QM_INFO(log::kWs, "'{}' disconnected (last session)", name);
    // Per-user entries are cleared only with the last session, so a user with another open session
    // stays online.
    state.user_ips->remove(user.id);
    co_await state.metrics->mark_user_offline(user.id);
    state.online_users->remove(user.id);
    state.entry_watchers->remove(user.id);
    session::publish(*state.broadcast_tx,
                ServerMessage(ServerMessage::UserStatusUpdate{user.id, false, user.display_name, user.avatar_url,
                                                              user.avatar_color, user.accent_color}));
    // A running video stream is stopped here once the video relay's state
    // is part of the server.
  } else {
    QM_INFO(log::kWs, "'{}' disconnected (session ended, {} remaining)", name, remaining);
  }

  // The voice lock is held to the end of the coroutine, across both store calls and the broadcast.
  auto guard = co_await session.voice->mutex.lock();
  if (session.voice->channel_id) {
    const std::int64_t user_id = user.id;
    const std::int64_t channel_id = *session.voice->channel_id;
    auto leave = [user_id, channel_id](db::Database& d) { return db::leave_voice_channel(d, user_id, channel_id); };
    (void)co_await db::run(state.db, std::move(leave));
    auto read_voice = [](db::Database& d) { return db::get_voice_sessions(d); };
    // When the session list cannot be read, no voice update is broadcast, even though the leave
    // was attempted.
    if (auto sessions = co_await db::run(state.db, std::move(read_voice))) {
      session::publish(*state.broadcast_tx, ServerMessage(ServerMessage::VoiceResponse{
                                           VoiceResponse(VoiceResponse::ActiveSessions{std::move(*sessions)})}));
    }
  }
}

}  // namespace qm::handlers
