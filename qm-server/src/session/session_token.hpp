#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/app_error.hpp"

namespace qm::session {

inline constexpr std::int64_t kSessionTokenLifetimeSeconds = 86'400;

// Who a session token speaks for, once its signature and expiry check out.
struct TokenIdentity {
  std::int64_t user_id = 0;
  std::string username;
  std::int64_t token_version = 0;
};

// A JWT (HS256 under the signing secret) for the user, valid for 24 hours
// from `now_seconds`. Fails only when the signing itself fails.
AppResult<std::string> create_session_token(std::string_view secret, std::int64_t user_id,
                                            std::string_view username, std::int64_t token_version,
                                            std::int64_t now_seconds);
AppResult<std::string> create_session_token(std::string_view secret, std::int64_t user_id,
                                            std::string_view username, std::int64_t token_version);

// Checks signature, algorithm and expiry (60 s of leeway). Refusals are
// Auth("Invalid or expired token") or Auth("Invalid user ID in token"). The
// caller still compares `token_version` with the user's stored version.
AppResult<TokenIdentity> verify_session_token(std::string_view secret, std::string_view token,
                                              std::int64_t now_seconds);
AppResult<TokenIdentity> verify_session_token(std::string_view secret, std::string_view token);

// Unpadded base64url, as the token's three parts use.
std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and non-canonical tails.
bool base64url_decode(std::string_view text, std::string& out);

}  // namespace qm::session
