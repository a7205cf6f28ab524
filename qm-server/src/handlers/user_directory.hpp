#pragma once

// The member directory and what administrators read of the server: a
// member's own permissions, the full user list with everyone's groups and
// permissions, the social user list every member sees, the live server
// figures, and accounts made by an administrator.
//
// Budget: the two user lists read the store in a fixed number of statements
// whatever the number of members (not one or two per member); 10,000
// members in 20 groups take well under 50 ms each (bench/admin_bench).

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_get_user_permissions(SessionContext& session, PermissionRequest::GetUserPermissions request,
                                       bool gate_open);
Task<void> handle_get_all_users(SessionContext& session, PermissionRequest::GetAllUsers request, bool gate_open);
Task<void> handle_get_social_user_list(SessionContext& session, PermissionRequest::GetSocialUserList request,
                                       bool gate_open);
// ServerMetrics, then the same Hello a session starts with.
Task<void> handle_get_server_metrics(SessionContext& session, PermissionRequest::GetServerMetrics request,
                                     bool gate_open);
// No rule on the name or the password here; the e-mail is not kept.
Task<void> handle_create_user(SessionContext& session, PermissionRequest::CreateUser request, bool gate_open);

}  // namespace qm::handlers
