#pragma once

// Moderation of accounts: deletion, an administrator's password reset,
// kicks, bans, time-outs and their undoing. The dispatch has made each
// request's permission test; these add the owner, self, administrator and
// rank rules, tell the target's sessions and withdraw its presence.

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_delete_user(SessionContext& session, PermissionRequest::DeleteUser request, bool gate_open);
Task<void> handle_reset_password(SessionContext& session, PermissionRequest::ResetPassword request, bool gate_open);
Task<void> handle_kick_user(SessionContext& session, PermissionRequest::KickUser request, bool gate_open);
Task<void> handle_ban_user(SessionContext& session, PermissionRequest::BanUser request, bool gate_open);
Task<void> handle_timeout_user(SessionContext& session, PermissionRequest::TimeoutUser request, bool gate_open);
Task<void> handle_undo_timeout(SessionContext& session, PermissionRequest::UndoTimeout request, bool gate_open);
Task<void> handle_unban_user(SessionContext& session, PermissionRequest::UnbanUser request, bool gate_open);

}  // namespace qm::handlers
