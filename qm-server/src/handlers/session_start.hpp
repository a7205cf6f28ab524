#pragma once

// What follows a successful log-in, registration or token log-in: the
// session joins the registry and the broadcasts it may receive, gets its
// token and the state it starts from, and the other users hear it is online.

#include <cstdint>
#include <vector>

#include "handlers/session_context.hpp"

namespace qm::handlers {

enum class AuthVariant { Login, Register, TokenLogin };

// `token_version` is the version read with the account for a log-in or a
// token log-in, and 0 for a registration.
Task<void> start_authenticated_session(SessionContext& session, UserInfo user, std::int64_t token_version,
                                       AuthVariant variant);

}  // namespace qm::handlers
