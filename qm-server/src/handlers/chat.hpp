#pragma once

// Chat message intake: a member's message into a channel or to one user.

#include "handlers/session_context.hpp"
#include "protocol/records.hpp"

namespace qm::handlers {

// Checks the message in a fixed order (send rate, time-out, length, "@all",
// then for a channel slow mode and send_message), answering a refusal to
// this session alone; then builds its link previews, stores it and delivers
// it. Links are fetched only for a message that passed every check.
Task<void> handle_chat_message(SessionContext& session, Message message);

}  // namespace qm::handlers
