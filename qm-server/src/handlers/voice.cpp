/*
 * Handles voice channel actions for a session and keeps the store, the voice relay and every
 * client's list in step. handle_voice_channel takes the session's voice mutex, then runs join,
 * leave or a mute or deafen change. Each writes the store's voice session rows and updates the
 * relay when one is configured. Joins, leaves and flag changes then publish the full list of
 * active voice sessions to every connection through announce_voice_sessions.
 * session.voice->channel_id records the one channel this session's relay membership serves. Store
 * write failures are ignored; only the permission checks can stop a join.
 */
#include "handlers/voice.hpp"

#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/voice_sessions.hpp"
#include "handlers/video.hpp"
#include "logging/log.hpp"
#include "session/registry.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::handlers {

namespace {

ServerMessage voice_message(VoiceResponse response) {
  return ServerMessage(ServerMessage::VoiceResponse{std::move(response)});
}

// The outcome of the store write is dropped. If the delete fails, the row stays and later
// announcements still list it.
Task<void> forget_row(session::AppState& state, std::int64_t user_id, std::int64_t channel_id) {
  auto leave = [user_id, channel_id](db::Database& d) { return db::leave_voice_channel(d, user_id, channel_id); };
  (void)co_await db::run(state.db, std::move(leave));
}

void leave_relay(session::AppState& state, std::int64_t user_id, std::int64_t channel_id) {
  if (state.voice_server) state.voice_server->remove_voice_participant(user_id, channel_id);
}

// A store error answers false, so it refuses just like a denial.
Task<bool> granted(session::AppState& state, std::int64_t user_id, db::Permission permission,
                   std::int64_t channel_id) {
  auto answer = co_await db::check_permission(state.db, user_id, permission, channel_id);
  co_return answer && *answer;
}

Task<void> join(SessionContext& session, std::int64_t channel_id) {
  session::AppState& state = session.state;
  const UserInfo& user = *session.current_user;
  const std::int64_t user_id = user.id;

  // Leaving the earlier channel comes first and is not undone by a refused
  // join: the member asked to be somewhere else.
  if (session.voice->channel_id && *session.voice->channel_id != channel_id) {
    const std::int64_t earlier = *session.voice->channel_id;
    co_await forget_row(state, user_id, earlier);
    leave_relay(state, user_id, earlier);
  }

  // A refusal replies with a voice Error and publishes no new session list.
  if (!co_await granted(state, user_id, db::Permission::JoinVoice, channel_id)) {
    ServerMessage out = voice_message(VoiceResponse(VoiceResponse::Error{"Permission denied"}));
    co_await session.reply(std::move(out));
    co_return;
  }
  // Whether the relay passes this member's audio on; read once per join.
  const bool can_speak = co_await granted(state, user_id, db::Permission::SpeakVoice, channel_id);

  // Rejoining the same channel also comes through here: the earlier-channel step is skipped, and
  // the row and relay membership are written again.
  auto store = [user_id, channel_id](db::Database& d) { return db::join_voice_channel(d, user_id, channel_id); };
  (void)co_await db::run(state.db, std::move(store));
  if (state.voice_server) state.voice_server->add_voice_participant(user_id, channel_id, can_speak);
  session.voice->channel_id = channel_id;

  VoiceParticipant participant;
  participant.user_id = user_id;
  participant.channel_id = channel_id;
  participant.username = user.username;
  participant.display_name = user.display_name;
  participant.avatar_url = user.avatar_url;
  participant.joined_at = DateTime::now();
  ServerMessage started = voice_message(VoiceResponse(VoiceResponse::SessionStarted{std::move(participant)}));
  // Replies come in this order: SessionStarted, then the relay token if one is issued, then the
  // channel's active video streams, then the session list to everyone.
  co_await session.reply(std::move(started));

  if (state.voice_server) {
    if (auto token = state.voice_server->issue_voice_token(user_id)) {
      ServerMessage out = voice_message(VoiceResponse(VoiceResponse::Token{std::move(*token)}));
      co_await session.reply(std::move(out));
    } else {
      // A token failure is only logged; the join stands without it.
      QM_ERROR(log::kWs, "Failed to issue a voice token for user {}: {}", user_id, token.error().display());
    }
  }
  ServerMessage streams = active_streams_message(state, channel_id);
  co_await session.reply(std::move(streams));
  co_await announce_voice_sessions(state);
}

Task<void> leave(SessionContext& session, std::int64_t channel_id) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  co_await forget_row(state, user_id, channel_id);
  // Leaving a channel other than the session's own leaves the own one
  // alone: its relay membership, address and token go on serving it.
  if (session.voice->channel_id == channel_id) {
    leave_relay(state, user_id, channel_id);
    session.voice->channel_id.reset();
  } else if (state.voice_server) {
    state.voice_server->remove_channel_member(user_id, channel_id);
  }
  // Sent whether or not a row was removed, since forget_row's outcome is dropped.
  ServerMessage out = voice_message(VoiceResponse(VoiceResponse::SessionEnded{channel_id, user_id}));
  co_await session.reply(std::move(out));
  co_await announce_voice_sessions(state);
}

Task<void> set_flag(SessionContext& session, std::int64_t channel_id, VoiceAction action) {
  const std::int64_t user_id = session.current_user->id;
  auto update = [user_id, channel_id, action](db::Database& d) {
    // handle_voice_channel sends only the four flag actions here, so default stands for Undeafen.
    switch (action) {
      case VoiceAction::Mute:
        return db::set_voice_muted(d, user_id, channel_id, true);
      case VoiceAction::Unmute:
        return db::set_voice_muted(d, user_id, channel_id, false);
      case VoiceAction::Deafen:
        return db::set_voice_deafened(d, user_id, channel_id, true);
      default:
        return db::set_voice_deafened(d, user_id, channel_id, false);
    }
  };
  (void)co_await db::run(session.state.db, std::move(update));
  // Flags are only stored and announced. The relay's speak right set at join is not changed here.
  co_await announce_voice_sessions(session.state);
}

}  // namespace

Task<void> announce_voice_sessions(session::AppState& state) {
  auto read_voice = [](db::Database& d) { return db::get_voice_sessions(d); };
  // If the read fails, nothing is announced and clients keep their last list.
  if (auto sessions = co_await db::run(state.db, std::move(read_voice))) {
    session::publish(*state.broadcast_tx,
                     voice_message(VoiceResponse(VoiceResponse::ActiveSessions{std::move(*sessions)})));
  }
}

Task<void> handle_voice_channel(SessionContext& session, ChannelRequest::VoiceChannel request) {
  // Held for the whole action, so that the session's end or a restore never
  // sees it half done.
  auto guard = co_await session.voice->mutex.lock();
  // The switch has no default, so an action outside these cases does nothing while holding the
  // lock.
  switch (request.action) {
    case VoiceAction::Join:
      co_await join(session, request.channel_id);
      break;
    case VoiceAction::Leave:
      co_await leave(session, request.channel_id);
      break;
    case VoiceAction::Mute:
    case VoiceAction::Unmute:
    case VoiceAction::Deafen:
    case VoiceAction::Undeafen:
      co_await set_flag(session, request.channel_id, request.action);
      break;
  }
}

}  // namespace qm::handlers
