#pragma once

// Groups (roles) and their grants: creating, deleting and reordering groups,
// adding and removing members, granting and revoking permissions, and the
// group lists. Groups form a hierarchy by position: a member shapes only
// groups below his own rank, and nothing is placed at 100 or above.
// Every change answers Success and then announces itself on the server-wide
// broadcast.

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_create_group(SessionContext& session, PermissionRequest::CreateGroup request, bool gate_open);
Task<void> handle_delete_group(SessionContext& session, PermissionRequest::DeleteGroup request, bool gate_open);
Task<void> handle_add_user_to_group(SessionContext& session, PermissionRequest::AddUserToGroup request,
                                    bool gate_open);
Task<void> handle_remove_user_from_group(SessionContext& session, PermissionRequest::RemoveUserFromGroup request,
                                         bool gate_open);
Task<void> handle_grant_group_permission(SessionContext& session, PermissionRequest::GrantGroupPermission request,
                                         bool gate_open);
Task<void> handle_revoke_group_permission(SessionContext& session,
                                          PermissionRequest::RevokeGroupPermission request, bool gate_open);
Task<void> handle_update_group_position(SessionContext& session, PermissionRequest::UpdateGroupPosition request,
                                        bool gate_open);
Task<void> handle_get_all_groups(SessionContext& session, PermissionRequest::GetAllGroups request, bool gate_open);
Task<void> handle_get_group_permissions(SessionContext& session, PermissionRequest::GetGroupPermissions request,
                                        bool gate_open);

}  // namespace qm::handlers
