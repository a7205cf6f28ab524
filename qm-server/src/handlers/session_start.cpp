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
#include "voice_server/voice_server.hpp"
#include "runtime/spawn.hpp"

namespace qm::handlers {

namespace asio = boost::asio;

namespace {

Task<bool> has_admin_access(const session::AppState& state, std::int64_t user_id) {
  auto granted = co_await db::check_permission(state.db, user_id, db::Permission::AdminAccess, std::nullopt);
  co_return granted && *granted;
}

// What a session's start reads from the store after the Auth reply.
struct StartReads {
  AppResult<std::vector<Channel>> channels = std::vector<Channel>{};
  session::InitialStateReads initial;
  AppResult<std::vector<VoiceParticipant>> voice_sessions = std::vector<VoiceParticipant>{};
};

// The start's reads in one read transaction: one snapshot, and SQLite's
// read lock taken and given back once instead of once per statement (each
// a pair of fcntl calls, which a log-in storm paid a dozen times per
// session). What may take a connection of its own runs outside it, while
// this thread holds none: the user list before (read under a count taken
// before its rows), the checks through the permission cache after (a miss
// loads the grants under a ticket of its own).
//
// `repair`: a token log-in gives an account left without any permission
// the default role back, when the server hands one out; the role is
// written on a connection of its own, and the reads start again after it.
StartReads read_start(db::Database& d, session::UserListText& user_list, std::int64_t user_id, bool repair) {
  StartReads reads;
  for (;;) {
    // Again after a repair, which changed the user's groups.
    std::shared_ptr<const session::UserListPieces> users = user_list.current(d);
    bool repair_now = false;
    {
      auto snapshot = d.begin(db::TransactionKind::Read);
      if (!snapshot) {
        reads.channels = Err(snapshot.error());
        reads.voice_sessions = Err(std::move(snapshot).error());
        return reads;
      }
      db::Connection& connection = snapshot->connection();
      auto permissions = db::get_user_permissions(connection, user_id);
      // Given back (rolled back) at the end of this block.
      repair_now = repair && (!permissions || permissions->empty());
      if (!repair_now) {
        reads.channels = db::list_channels_with_unread(connection, user_id);
        reads.voice_sessions = db::get_voice_sessions(connection);
        if (reads.channels)
          reads.initial = session::read_initial_state(connection, user_id, std::move(permissions), std::move(users));
        (void)snapshot->commit();
      }
    }
    if (!repair_now) break;
    (void)db::assign_default_role(d, user_id);
    repair = false;
  }
  if (reads.channels) {
    reads.channels = db::viewable_channels(d, user_id, std::move(*reads.channels));
    session::finish_initial_state(d, user_id, reads.initial);
  }
  return reads;
}

// What the rest of the start needs of those reads.
struct StartState {
  AppResult<std::vector<VoiceParticipant>> voice_sessions;
  // None when the starting state could not be read.
  std::optional<std::vector<std::int64_t>> recent_partners;
};

Task<bool> voice_permitted(const session::AppState& state, std::int64_t user_id, db::Permission permission,
                           std::int64_t channel_id) {
  auto granted = co_await db::check_permission(state.db, user_id, permission, channel_id);
  co_return granted && *granted;
}

Task<void> broadcast_online(session::AppState state, std::int64_t user_id) {
  co_await session::broadcast_user_status(std::move(state), user_id, true);
}

// With the account and the partners the start has read already.
Task<void> broadcast_online_as(session::AppState state, UserInfo user, std::vector<std::int64_t> recent_partners) {
  const std::int64_t user_id = user.id;
  co_await session::broadcast_user_status(std::move(state), user_id, &user, recent_partners, true);
}

// Signed before the session is registered: a client must never be told
// it logged in with a token it cannot use. A failure is answered here.
Task<std::optional<std::string>> sign_token(SessionContext& session, const UserInfo& user,
                                            std::int64_t token_version) {
  auto token = session::create_session_token(session.state.jwt_secret, user.id, user.username, token_version);
  if (token) co_return std::move(*token);
  QM_ERROR(log::kWs, "Failed to sign a session token for '{}': {}", user.display_name.value_or(user.username),
           token.error().display());
  ServerMessage out =
      ServerMessage(ServerMessage::Auth{AuthResponse(AuthResponse::Error{AuthError::Other, token.error().display()})});
  co_await session.reply(std::move(out));
  co_return std::nullopt;
}

// The session joins the registry, the user's address and online mark are
// kept, administrators follow the admin broadcast, and the log says how the
// user came in. True when the account's default role is to be given back
// if it holds no permission (done with the starting state's reads).
Task<bool> register_session(SessionContext& session, const UserInfo& user, AuthVariant variant) {
  session::AppState& state = session.state;
  const std::int64_t user_id = user.id;
  bool is_admin = false;
  if (variant == AuthVariant::Login) is_admin = co_await has_admin_access(state, user_id);

  session.current_user = user;
  session.session_id = session::take_session_id(state);
  session::add_session_handle(state, user_id, session::SessionHandle{session.session_id, session.messages, session.closer});
  state.user_ips->insert_or_assign(user_id, session.client_ip);
  co_await state.metrics->mark_user_online(user_id);

  bool repair = false;
  if (variant == AuthVariant::Login) {
    if (is_admin) session.links.follow_admin(state.admin_tx->subscribe());
  } else if (variant == AuthVariant::TokenLogin) {
    if (co_await has_admin_access(state, user_id)) {
      session.links.follow_admin(state.admin_tx->subscribe());
    } else {
      repair = true;
    }
  }
  const std::string& name = user.display_name ? *user.display_name : user.username;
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
  co_return repair;
}

// The channels followed and the starting state sent; hands back what the
// rest of the start still needs. `repair`: the default role first (see
// register_session).
Task<StartState> send_starting_state(SessionContext& session, bool repair) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  // Before the channels are read: a change of grants while they are is
  // caught at the session's first channel message.
  session.grants_generation = state.db->permission_cache().generation();
  // The channel list, the starting state and the voice memberships in one
  // trip to the store's threads: each trip costs a thread hand-off both ways,
  // and a log-in storm pays it per session.
  auto job = [user_id, repair, user_list = state.user_list_text](db::Database& d) {
    return read_start(d, *user_list, user_id, repair);
  };
  StartReads reads = co_await db::run(state.db, std::move(job));
  StartState out{std::move(reads.voice_sessions), std::nullopt};
  if (reads.channels) {
    out.recent_partners = session::recent_dm_partners(reads.initial);
    std::unordered_set<std::int64_t> followed;
    for (const Channel& channel : *reads.channels) {
      followed.insert(channel.id);
      if (!session.links.follows_channel(channel.id)) {
        session.links.follow_channel(channel.id, session::get_channel_broadcast(state, channel.id).subscribe());
      }
    }
    state.online_users->insert_or_assign(user_id, std::move(followed));
    ws::OutgoingMessage ready =
        co_await session::build_initial_state(std::move(*reads.channels), std::move(reads.initial), state);
    co_await session.reply(std::move(ready));
  }
  co_return out;
}

// The voice memberships go to the new session. A member who lost
// join_voice while away is not put back: the stored membership goes, and
// everybody gets the list without it. Answers the channel to rejoin.
Task<std::optional<std::int64_t>> send_voice_sessions(SessionContext& session, AuthVariant variant,
                                                      std::vector<VoiceParticipant> voice_sessions) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  std::optional<std::int64_t> restored;
  for (const VoiceParticipant& participant : voice_sessions) {
    if (participant.user_id == user_id) {
      restored = participant.channel_id;
      break;
    }
  }
  bool withdrawn = false;
  if (variant == AuthVariant::TokenLogin && restored &&
      !co_await voice_permitted(state, user_id, db::Permission::JoinVoice, *restored)) {
    const std::int64_t channel_id = *restored;
    auto leave = [user_id, channel_id](db::Database& d) { return db::leave_voice_channel(d, user_id, channel_id); };
    (void)co_await db::run(state.db, std::move(leave));
    std::erase_if(voice_sessions, [&](const VoiceParticipant& p) {
      return p.user_id == user_id && p.channel_id == channel_id;
    });
    restored.reset();
    withdrawn = true;
  }
  ServerMessage out =
      ServerMessage(ServerMessage::VoiceResponse{VoiceResponse(VoiceResponse::ActiveSessions{std::move(voice_sessions)})});
  if (withdrawn) session::publish(*state.broadcast_tx, out);
  co_await session.reply(std::move(out));
  if (variant != AuthVariant::TokenLogin) co_return std::nullopt;
  co_return restored;
}

// A reconnecting client rejoins the voice channel the store still lists
// it in, with a new relay token.
Task<void> restore_voice(SessionContext& session, std::int64_t channel_id) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  {
    auto guard = co_await session.voice->mutex.lock();
    const bool can_speak = co_await voice_permitted(state, user_id, db::Permission::SpeakVoice, channel_id);
    if (state.voice_server) {
      if (auto voice_token = state.voice_server->issue_voice_token(user_id)) {
        ServerMessage out =
            ServerMessage(ServerMessage::VoiceResponse{VoiceResponse(VoiceResponse::Token{std::move(*voice_token)})});
        co_await session.reply(std::move(out));
      } else {
        QM_ERROR(log::kWs, "Failed to issue a voice token for user {}: {}", user_id, voice_token.error().display());
      }
      state.voice_server->add_voice_participant(user_id, channel_id, can_speak);
    }
    session.voice->channel_id = channel_id;
  }
  const std::string restored_name = co_await resolve_display_name(state, user_id);
  QM_INFO(log::kWs, "[WS] Restored voice session for {} in channel {}", restored_name, channel_id);
}

}  // namespace

Task<void> start_authenticated_session(SessionContext& session, UserInfo user, std::int64_t token_version,
                                       AuthVariant variant) {
  session::AppState& state = session.state;
  const std::int64_t user_id = user.id;
  state.failed_logins->forget(session.client_ip);

  std::optional<std::string> token = co_await sign_token(session, user, token_version);
  if (!token) co_return;

  const bool repair = co_await register_session(session, user, variant);
  auto executor = co_await asio::this_coro::executor;
  session::spawn_token_refresh(executor, state, user.username, user_id, token_version);
  if (session.lift_message_limit) session.lift_message_limit();
  {
    ServerMessage out = ServerMessage(ServerMessage::Auth{AuthResponse(AuthResponse::Success{
      user_id, user.username, user.display_name, user.avatar_url, std::move(*token)})});
    co_await session.reply(std::move(out));
  }

  StartState started = co_await send_starting_state(session, repair);
  auto& voice_sessions = started.voice_sessions;
  // Started only now, so that the others hear of this user after the
  // session has its starting state.
  if (started.recent_partners) {
    runtime::spawn_logged(executor,
                          broadcast_online_as(session::clone_app_state(state), *session.current_user,
                                              std::move(*started.recent_partners)),
                          log::kWs, "online status");
  } else {
    runtime::spawn_logged(executor, broadcast_online(session::clone_app_state(state), user_id), log::kWs,
                          "online status");
  }

  if (!voice_sessions) co_return;
  std::optional<std::int64_t> rejoin = co_await send_voice_sessions(session, variant, std::move(*voice_sessions));
  if (rejoin) co_await restore_voice(session, *rejoin);
}

}  // namespace qm::handlers
