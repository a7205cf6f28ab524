#pragma once

// Requests that tend the server's shared state rather than one member: slow
// mode, the address bans of the failed-log-in guard, emptying the message
// store, and pruning old attachments with their files.

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// Stores the delay, answers, then pushes every live session its channel list.
Task<void> handle_set_slow_mode(SessionContext& session, PermissionRequest::SetSlowMode request, bool gate_open);
Task<void> handle_get_banned_ips(SessionContext& session, PermissionRequest::GetBannedIps request, bool gate_open);
// Lifts the address's ban and forgets its failed log-ins.
Task<void> handle_unban_ip(SessionContext& session, PermissionRequest::UnbanIp request, bool gate_open);
Task<void> handle_clear_messages(SessionContext& session, PermissionRequest::ClearMessages request, bool gate_open);
// Prunes what retention_days lets go, from the configured storage folder
// only; "Disabled" while retention is off.
Task<void> handle_prune_media(SessionContext& session, PermissionRequest::PruneMedia request, bool gate_open);

}  // namespace qm::handlers
