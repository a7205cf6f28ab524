#pragma once

// Message history, page by page, and the read marks of channels and direct
// conversations.

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// A page of a channel the user may view; afterwards the session follows the
// channel's live messages.
Task<void> handle_get_channel_history(SessionContext& session, ChannelRequest::GetChannelHistory request);
// A page of the user's direct messages with one other user; the
// conversation counts as read and shown from then on.
Task<void> handle_get_private_history(SessionContext& session, ChannelRequest::GetPrivateHistory request);
// No answer, whatever happens.
Task<void> handle_mark_channel_read(SessionContext& session, ChannelRequest::MarkChannelRead request);

}  // namespace qm::handlers
