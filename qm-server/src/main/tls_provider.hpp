#pragma once

#include <string>

#include "base/result.hpp"

namespace qm::app {

// Sets up the TLS library's cryptography for the whole process, once, before
// anything else uses it (the gateway, outgoing HTTPS). The error says so.
Result<void, std::string> install_tls_provider();

}  // namespace qm::app
