#pragma once

// Typing indicators, and the watchers of every user's status.

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// UserTyping to the channel's followers (the sender's sessions included),
// or else to every session of the recipient. A channel needs view_channel;
// one that no session follows has nobody to tell, and no broadcast is made
// for it. Never answered.
Task<void> handle_typing(SessionContext& session, ClientMessage::Typing request);

// Membership is per user: any session adds or removes the user.
void handle_start_watching_entry(SessionContext& session);
void handle_stop_watching_entry(SessionContext& session);

}  // namespace qm::handlers
