#pragma once

// Log-in, registration and token log-in.

#include <string_view>

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"
#include "session/session_token.hpp"

namespace qm::handlers {

// Handles one Auth request completely, the session start included. The
// caller has already dropped it when the session is logged in.
Task<void> handle_auth(SessionContext& session, AuthRequest request);

Task<void> handle_login(SessionContext& session, AuthRequest::Login request);
Task<void> handle_register(SessionContext& session, AuthRequest::Register request);
Task<void> handle_token_login(SessionContext& session, AuthRequest::TokenLogin request);

}  // namespace qm::handlers
