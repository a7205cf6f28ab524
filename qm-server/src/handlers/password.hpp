#pragma once

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

inline constexpr std::size_t kMinPasswordLength = 6;

// A logged-in user replaces their own password: the session gets a fresh
// token, the user's other sessions are asked to log in again.
Task<void> handle_change_password(SessionContext& session, ClientMessage::ChangePassword request);

}  // namespace qm::handlers
