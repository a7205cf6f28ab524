#pragma once

#include "network/http_message.hpp"

namespace qm::net {

// The redirect port's only answer: 308 to the same host, path and query under
// "https://", or 400 when the request names no host.
Response redirect_to_https(const Request& request);

}  // namespace qm::net
