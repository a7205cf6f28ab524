#pragma once

// The administration and preference requests (ClientMessage
// PermissionRequest): the administration gate, then one table that says for
// every request what it needs, how a refusal is answered and which handler
// serves it.
//
// Budget: the gate is at most two permission checks, answered from the
// permission cache without a statement once the user's entry is warm; the
// table itself costs one indirect call.

#include <cstdint>

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// Open when the user holds admin_access or else manage_permissions,
// server-wide; a check that fails counts as not granted.
Task<bool> admin_gate(const session::AppState& state, std::int64_t user_id);

// Drops the request before log-in; otherwise computes the gate, applies the
// request's permission test and refusal, and runs its handler.
Task<void> dispatch_permission_request(SessionContext& session, PermissionRequest request);

}  // namespace qm::handlers
