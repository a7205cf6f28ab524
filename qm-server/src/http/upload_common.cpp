/*
 * Helpers for the upload routes: the Bearer token as text, the answer to a failed token check, and
 * new UUIDs.
 */
#include "http/upload_common.hpp"

#include "crypto/secure_random.hpp"
#include "http/gate.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"

namespace qm::http {

std::string bearer_or_empty(const net::Headers& headers) { return std::string(bearer_token(headers).value_or("")); }

net::Response token_refusal(const AppError& error) {
  // Only Auth errors reach the client; any other kind is logged and answered with a generic 500.
  if (error.kind() == AppError::Kind::Auth) return json_error(401, error.display());
  QM_ERROR(log::kHttp, "verify_http_token DB error: {}", error.display());
  return json_error(500, "Internal server error");
}

AppResult<std::string> new_uuid() { return db::random_uuid_v4(); }

}  // namespace qm::http
