#pragma once

// Emoji reactions to messages, and pinning channel messages.

#include <cstdint>
#include <string>

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// Adds or removes the user's reaction and tells the message's readers the
// new summary. Only a reader of the message may react: a message in a
// channel the user cannot view, someone else's direct message and a missing
// message are all passed over in silence.
Task<void> handle_add_reaction(SessionContext& session, ClientMessage::AddReaction request);
Task<void> handle_remove_reaction(SessionContext& session, ClientMessage::RemoveReaction request);

// Sets or clears a channel message's pin for holders of manage_messages on
// its channel and re-sends the message on the channel's broadcast when one
// exists. Every refusal is silent.
Task<void> handle_pin_message(SessionContext& session, std::int64_t message_id, bool pinned);

}  // namespace qm::handlers
