#pragma once

// Voice channel requests: joining, leaving, muting and deafening, kept in
// step across the stored voice sessions, the voice relay's member lists and
// the session's own voice channel; every change is announced to everybody.

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_voice_channel(SessionContext& session, ChannelRequest::VoiceChannel request);

// Publishes the complete list of stored voice sessions on the server-wide
// broadcast; nothing when the store cannot read it.
Task<void> announce_voice_sessions(session::AppState& state);

}  // namespace qm::handlers
