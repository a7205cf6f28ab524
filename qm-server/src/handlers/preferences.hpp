#pragma once

// A member's own preferences: a notification level per channel and the
// users the member ignores. Every logged-in member may use them; they act on
// the requester's own rows only and are answered with PermissionResponse.

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_set_channel_notification_level(SessionContext& session,
                                                 PermissionRequest::SetChannelNotificationLevel request);
Task<void> handle_get_channel_notification_level(SessionContext& session,
                                                 PermissionRequest::GetChannelNotificationLevel request);
Task<void> handle_ignore_user(SessionContext& session, PermissionRequest::IgnoreUser request);
Task<void> handle_unignore_user(SessionContext& session, PermissionRequest::UnignoreUser request);
Task<void> handle_get_ignored_users(SessionContext& session);

}  // namespace qm::handlers
