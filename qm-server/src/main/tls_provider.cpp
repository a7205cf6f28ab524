/*
 * Initialises the TLS library with its error strings loaded; any return but 1 becomes an error.
 */
#include "main/tls_provider.hpp"

#include <openssl/ssl.h>

namespace qm::app {

Result<void, std::string> install_tls_provider() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return Err(std::string("Failed to install the TLS cryptography provider"));
  return {};
}

}  // namespace qm::app
