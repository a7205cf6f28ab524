#pragma once

// TLS material of the gateway: the self-signed certificate of first start and
// the server configuration built from PEM files. Blocking file work; callers
// run these on the pool for blocking work.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace qm::net {

inline constexpr const char* kSelfSignedCertPath = "./data/self_signed_cert.pem";
inline constexpr const char* kSelfSignedKeyPath = "./data/self_signed_key.pem";

// A finished, read-only server configuration shared by every connection.
using TlsContext = std::shared_ptr<ssl_ctx_st>;

// Makes sure both PEM files exist; when either is missing, generates a new
// P-256 key and self-signed certificate and writes both (the key file with
// mode 0600, a new folder with 0700). The error is the failing step's text.
Result<void, std::string> generate_self_signed_certificate(const std::string& cert_path,
                                                           const std::string& key_path);

// Reads the certificate chain and the one private key and builds the server
// configuration (no client certificates, ALPN "h2" then "http/1.1").
Result<TlsContext, std::string> load_tls_config(const std::string& cert_path,
                                                const std::string& key_path);

struct PemBlock {
  std::string label;
  std::string der;
  bool valid = true;  // false when the section could not be decoded
};

// Every "-----BEGIN ...-----" section of a PEM text, in order. Text outside
// sections is ignored. A section without its END line, or with bad base64,
// is returned with valid == false.
std::vector<PemBlock> parse_pem(std::string_view text);

// One PEM block: base64 lines of 64 characters, every line ending in CR LF.
std::string pem_encode(std::string_view label, std::string_view der);

}  // namespace qm::net
