#pragma once

// Channel management requests: the channel list, creation, renaming,
// reordering and deletion, and the gate that the changes pass.

#include <cstdint>

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// The answer to a failed channel request: ChannelResponse Error.
Task<void> reply_channel_error(SessionContext& session, std::string text);

// A server-wide manage_channels or admin_access (an error counts as no); a
// grant on one channel is not enough.
Task<bool> can_manage_channels(const session::AppState& state, std::int64_t user_id);

// Each change is announced on the server-wide broadcast, the requester
// included; only failures are answered directly.
Task<void> handle_create_channel(SessionContext& session, ChannelRequest::CreateChannel request);
Task<void> handle_get_channels(SessionContext& session);
Task<void> handle_update_channel(SessionContext& session, ChannelRequest::UpdateChannel request);
Task<void> handle_move_channel(SessionContext& session, ChannelRequest::MoveChannel request);
Task<void> handle_delete_channel(SessionContext& session, ChannelRequest::DeleteChannel request);

}  // namespace qm::handlers
