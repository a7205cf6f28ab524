#pragma once

// Keep-alive, log-out and the end of a session.

#include "handlers/session_context.hpp"

namespace qm::handlers {

// A Pong frame or a Ping or Pong request: the client is alive.
inline void note_sign_of_life(SessionContext& session, runtime::Instant now = std::chrono::steady_clock::now()) {
  session.last_activity = now;
}

// At a keep-alive tick: true (and the time-out logged) when the client has
// been silent for more than the limit; the loop then ends the session.
bool keepalive_expired(const SessionContext& session, runtime::Instant now = std::chrono::steady_clock::now());

// Ends the session; after log-in it also revokes every token of the user.
Task<void> handle_logout(SessionContext& session);

// Takes the session out of the shared state once its loop has ended. Runs
// once per admitted session; sends nothing to the session itself.
Task<void> end_session(SessionContext& session);

}  // namespace qm::handlers
