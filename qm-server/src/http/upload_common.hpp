#pragma once

// What the attachment and avatar routes share: the answer to a refused
// token, blocking work on the pool, and new names for staged files.

#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "http/http_state.hpp"
#include "network/http_message.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::http {

// The Bearer token of the Authorization header, else the empty text.
std::string bearer_or_empty(const net::Headers& headers);

// 401 {"error": "Authentication error: Invalid or expired token"} for a
// refused token; a store failure while checking it is logged and answered
// 500 {"error": "Internal server error"}.
net::Response token_refusal(const AppError& error);

// A new random UUID version 4 from the secure random source.
AppResult<std::string> new_uuid();

// Runs `f` on the state's blocking pool.
template <class F>
auto on_pool(const HttpState& state, F f) {
  return runtime::run_blocking(*state.blocking_pool, std::move(f));
}

}  // namespace qm::http
