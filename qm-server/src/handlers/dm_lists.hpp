#pragma once

// A member's direct-message sidebar: the recent partners with their unread
// counts, marking a conversation read and hiding one.

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_get_recent_dms(SessionContext& session, PermissionRequest::GetRecentDMs request, bool gate_open);
// Answers nothing, whatever happens.
Task<void> handle_mark_read(SessionContext& session, PermissionRequest::MarkRead request, bool gate_open);
// Answers the recent list without the hidden partner.
Task<void> handle_hide_private_chat(SessionContext& session, PermissionRequest::HidePrivateChat request,
                                    bool gate_open);

}  // namespace qm::handlers
