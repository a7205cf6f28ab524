#pragma once

// The reply forms every administration and preference request shares: its
// own PermissionResponse, the generic refusal, an error text, and the change
// notice that tells every client to reload groups, users and permissions.

#include <string>
#include <string_view>
#include <vector>

#include "db/permissions.hpp"
#include "handlers/session_context.hpp"
#include "protocol/server_message.hpp"

namespace qm::handlers {

// A handler of the family: the request's fields and whether the
// administration gate is open. The dispatch calls it only once the request's
// permission test has passed.
template <class Request>
using AdminHandler = Task<void> (*)(SessionContext& session, Request request, bool gate_open);

inline constexpr std::string_view kPermissionDenied = "You don't have permission to do that.";

// Queues PermissionResponse `response` for this session, waiting for room.
Task<void> reply_permission(SessionContext& session, PermissionResponse response);
Task<void> reply_permission_error(SessionContext& session, std::string text);
// Success, or the store's failure as an Error with its display text.
Task<void> reply_success_or_error(SessionContext& session, const AppResult<void>& done);
// The generic refusal.
Task<void> send_permission_denied(SessionContext& session);
// The requester's own Success, then the change notice (Success on the
// server-wide broadcast, which reaches every logged-in session, this one
// included). Only after a change that was stored.
Task<void> succeed_with_change_notice(SessionContext& session);

// Grants as the wire carries them: [permission name, channel or null].
std::vector<PermissionGrant> to_permission_grants(const db::PermissionList& list);

}  // namespace qm::handlers
