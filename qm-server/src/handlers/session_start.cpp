#include "handlers/session_start.hpp"

#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/channels.hpp"
#include "db/groups.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/voice_sessions.hpp"
#include "logging/log.hpp"
#include "metrics/metrics_collector.hpp"
#include "session/registry.hpp"
#include "session/session_ready.hpp"
#include "session/security.hpp"
#include "session/session_token.hpp"
#include "session/store_calls.hpp"
#include "runtime/spawn.hpp"

namespace qm::handlers {

namespace asio = boost::asio;

namespace {

Task<bool> has_admin_access(const session::AppState& state, std::int64_t user_id) {
  auto granted = co_await db::check_permission(state.db, user_id, db::Permission::AdminAccess, std::nullopt);
  co_return granted && *granted;
}

// A token log-in gives an account left without any permission the default
// role back, when the server hands one out.
Task<void> repair_default_role(const session::AppState& state, std::int64_t user_id) {
  auto repair = [user_id](db::Database& d) -> AppResult<void> {
    auto permissions = db::get_user_permissions(d, user_id);
    if (permissions && !permissions->empty()) return {};
    return db::assign_default_role(d, user_id);
  };
  (void)co_await db::run(state.db, std::move(repair));
}

Task<void> broadcast_online(session::AppState state, std::int64_t user_id) {
  co_await session::broadcast_user_status(std::move(state), user_id, true);
}

}  // namespace


Task<void> start_authenticated_session(SessionContext& session, UserInfo user, std::int64_t token_version,
                                       AuthVariant variant) {
  session::AppState& state = session.state;
  const std::int64_t user_id = user.id;
  state.failed_logins->forget(session.client_ip);

  if (variant == AuthVariant::TokenLogin) {
    auto stored = co_await session::store::get_token_version(state, user_id);
    token_version = stored ? *stored : 0;
  }
  // Signed before the session is registered: a client must never be told
  // it logged in with a token it cannot use.
  auto token = session::create_session_token(state.jwt_secret, user_id, user.username, token_version);
  if (!token) {
    QM_ERROR(log::kWs, "Failed to sign a session token for '{}': {}", user.display_name.value_or(user.username),
             token.error().display());
    ServerMessage out = ServerMessage(
        ServerMessage::Auth{AuthResponse(AuthResponse::Error{AuthError::Other, token.error().display()})});
    co_await session.reply(std::move(out));
    co_return;
  }

  bool is_admin = false;
  if (variant == AuthVariant::Login) is_admin = co_await has_admin_access(state, user_id);

  session.current_user = user;
  session.session_id = session::take_session_id(state);
  session::add_session_handle(state, user_id, session::SessionHandle{session.session_id, session.messages, session.closer});
  state.user_ips->insert_or_assign(user_id, session.client_ip);
  co_await state.metrics->mark_user_online(user_id);

  if (variant == AuthVariant::Login) {
    if (is_admin) session.links.follow_admin(state.admin_tx->subscribe());
  } else if (variant == AuthVariant::TokenLogin) {
    if (co_await has_admin_access(state, user_id)) {
      session.links.follow_admin(state.admin_tx->subscribe());
    } else {
      co_await repair_default_role(state, user_id);
    }
  }
  std::string name = user.username;
  if (user.display_name) name = *user.display_name;
  switch (variant) {
    case AuthVariant::Login:
      QM_INFO(log::kWs, "'{}' connected", name);
      break;
    case AuthVariant::Register:
      QM_INFO(log::kWs, "'{}' registered", name);
      break;
    case AuthVariant::TokenLogin:
      QM_INFO(log::kWs, "'{}' resumed session", name);
      break;
  }
  auto executor = co_await asio::this_coro::executor;
  session::spawn_token_refresh(executor, state, user.username, user_id, token_version);

  {
    ServerMessage out = ServerMessage(ServerMessage::Auth{AuthResponse(AuthResponse::Success{
      user_id, user.username, user.display_name, user.avatar_url, std::move(*token)})});
    co_await session.reply(std::move(out));
  }

  // Before the channels are read: a change of grants while they are is
  // caught at the session's first channel message.
  session.grants_generation = state.db->permission_cache().generation();
  auto read_channels = [user_id](db::Database& d) { return db::get_channels(d, user_id); };
  auto channels = co_await db::run(state.db, std::move(read_channels));
  if (channels) {
    std::unordered_set<std::int64_t> followed;
    for (const Channel& channel : *channels) {
      followed.insert(channel.id);
      if (!session.links.follows_channel(channel.id)) {
        session.links.follow_channel(channel.id, session::get_channel_broadcast(state, channel.id).subscribe());
      }
    }
    state.online_users->insert_or_assign(user_id, std::move(followed));
    ServerMessage ready = co_await session::send_initial_state(std::move(*channels), state, user_id);
    co_await session.reply(std::move(ready));
  }

  // Started only now, so that the others hear of this user after the
  // session has its starting state.
  runtime::spawn_logged(executor, broadcast_online(session::clone_app_state(state), user_id), log::kWs, "online status");

  auto read_voice = [](db::Database& d) { return db::get_voice_sessions(d); };
  auto voice_sessions = co_await db::run(state.db, std::move(read_voice));
  if (!voice_sessions) co_return;
  std::optional<std::int64_t> restored;
  for (const VoiceParticipant& participant : *voice_sessions) {
    if (participant.user_id == user_id) {
      restored = participant.channel_id;
      break;
    }
  }
  {
    ServerMessage out = 
      ServerMessage(ServerMessage::VoiceResponse{VoiceResponse(VoiceResponse::ActiveSessions{*voice_sessions})});
    co_await session.reply(std::move(out));
  }
  if (variant != AuthVariant::TokenLogin || !restored) co_return;

  // A reconnecting client rejoins the voice channel the store still lists
  // it in. The relay's media token and member list join here once the relay
  // state is part of the server.
  {
    auto guard = co_await session.voice->mutex.lock();
    session.voice->channel_id = restored;
  }
  const std::string restored_name = co_await resolve_display_name(state, user_id);
  QM_INFO(log::kWs, "[WS] Restored voice session for {} in channel {}", restored_name, *restored);
}

}  // namespace qm::handlers
