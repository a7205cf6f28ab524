/*
 * Produces and loads the server's TLS identity: PEM text is parsed into labelled DER blocks with a
 * local base64 codec, and a self-signed P-256 certificate with its PKCS#8 key can be generated and
 * written out as PEM. generate_self_signed_certificate runs make_certificate and writes both files
 * only when either is missing, so it is meant to run before load_tls_config, which reads both
 * files, builds the certificate chain and the single key, and returns an OpenSSL server context
 * that offers HTTP/2 and HTTP/1.1 through ALPN. OpenSSL failures become text through
 * openssl_error, which also empties the error queue so later calls do not report stale errors.
 */
#include "network/tls_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "logging/log.hpp"
#include "logging/os_error.hpp"

namespace qm::net {

namespace {

// Each character's position in this string is its 6-bit value; base64_decode finds that position
// with strchr.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole 3-byte groups become 4 characters; the loop stops with 0, 1 or 2 bytes left over.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) |
                      std::uint8_t(in[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // A tail of 2 bytes gives 3 characters and one '=', a tail of 1 byte gives 2 characters and two
  // '='; the reserve above already counted this last group of 4.
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict base64 with optional padding; white space between characters is allowed.
bool base64_decode(std::string_view in, std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (char c : in) {
    // White space is skipped anywhere, so PEM bodies split into lines decode as one run.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    // After any '=' only more padding or white space may follow; a data character there fails.
    if (pad > 0) return false;
    const char* p = std::strchr(kBase64, c);
    // strchr also matches the string's terminating NUL, so '\0' must be rejected separately.
    if (c == '\0' || p == nullptr) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kBase64);
    bits += 6;
    // Bytes come out as soon as 8 bits are buffered; for example "TWE=" gives 18 bits, two bytes
    // out and 2 bits left over.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Fewer than 6 leftover bits means no input character was left unused, so a lone trailing
  // character such as "TWE" plus "x" fails.
  return pad <= 2 && bits < 6;
}

// "No such file or directory (os error 2)", as the server reports OS failures.
std::string os_reason(int err) { return log::os_error_text(std::error_code(err, std::system_category())); }

// The newest OpenSSL error as text; the queue is emptied.
std::string openssl_error(std::string_view fallback) {
  // The newest error is read first because ERR_clear_error then discards the whole queue.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<std::string, std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("failed to open file `" + path + "`: " + os_reason(errno));
  std::string data;
  char buf[16384];
  // Reads in 16 KB pieces until end of file; an interrupted read is retried rather than reported.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err("failed to read from file `" + path + "`: " + os_reason(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<void, std::string> write_whole_file(const std::string& path, std::string_view data,
                                           mode_t mode, bool force_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // Errors from this function carry only the OS reason; the caller adds no path.
  if (fd < 0) return Err(os_reason(errno));
  // An older file keeps its mode through O_TRUNC; a private key must not.
  if (force_mode && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return Err(os_reason(err));
  }
  // write may take fewer bytes than asked, so the loop continues from where the last call stopped.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Err(os_reason(err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failing close is reported too, as a write error may surface only then.
  if (::close(fd) != 0) return Err(os_reason(errno));
  return {};
}

// True for any path stat can reach, whether a file, a directory or anything else.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct Generated {
  std::string cert_der;
  std::string key_der;
};

// The free function is a template argument, so each unique_ptr below stays the size of one
// pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                              Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

template <class T, int (*I2d)(const T*, unsigned char**)>
std::string to_der(const T* object) {
  // The first call with a null pointer only measures; the second writes into the string and
  // advances p.
  int len = I2d(object, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  I2d(object, &p);
  return der;
}

Result<Generated, std::string> make_certificate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Err(openssl_error("key generation failed"));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return Err(openssl_error("certificate creation failed"));

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
    return Err(openssl_error("random serial failed"));
  // Clearing the top bit keeps the serial positive; setting the low bit makes the first byte
  // non-zero, so all 16 bytes stay significant.
  serial_bytes[0] &= 0x7F;  // a positive serial number
  serial_bytes[0] |= 0x01;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return Err(openssl_error("random serial failed"));

  // UTCTime before 2050, GeneralizedTime from then on, as RFC 5280 requires.
  TimePtr not_before(ASN1_TIME_new());
  TimePtr not_after(ASN1_TIME_new());
  // Both times are set from fixed strings; any failed allocation or setter returns the same error.
  if (!not_before || !not_after ||
      ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after.get()) != 1)
    return Err(openssl_error("validity could not be set"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  // The subject also serves as the issuer, which makes the certificate self-signed.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("qm-server self-signed"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return Err(openssl_error("certificate name could not be set"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both subject and issuer for the extension context.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The certificate names only the local host, by name and by address.
  ExtPtr san(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                 "DNS:localhost,IP:127.0.0.1"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1)
    return Err(openssl_error("subject alternative names could not be set"));

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return Err(openssl_error("certificate signing failed"));

  // The key leaves as PKCS#8, matching the "PRIVATE KEY" label pem_encode gives it.
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return Err(openssl_error("key encoding failed"));
  Generated out;
  out.cert_der = to_der<X509, i2d_X509>(cert.get());
  out.key_der = to_der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(p8.get());
  // An empty DER string is how to_der reports failure.
  if (out.cert_der.empty() || out.key_der.empty())
    return Err(openssl_error("certificate encoding failed"));
  return out;
}

EVP_PKEY* parse_private_key(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  long len = static_cast<long>(block.der.size());
  // A "PRIVATE KEY" block is PKCS#8; the other accepted labels are the older RSA or EC forms, and
  // load_tls_config admits only those, so any label other than RSA is taken as EC.
  if (block.label == "PRIVATE KEY") {
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    return p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr;
  }
  int type = block.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
  return d2i_PrivateKey(type, nullptr, &p, len);
}

// Server preference: the first of our protocols that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  // Length-prefixed protocol names, h2 first; the string literal's trailing NUL is excluded from
  // the length.
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // With no protocol in common the handshake goes on without ALPN, so the stream's alpn() returns
  // empty.
  if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::vector<PemBlock> parse_pem(std::string_view text) {
  std::vector<PemBlock> blocks;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  // Each loop finds the next BEGIN marker; every marker found adds one block, valid or not.
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t label_start = pos + kBegin.size();
    std::size_t label_end = text.find(kDashes, label_start);
    std::size_t line_end = text.find('\n', label_start);
    // A label with no closing dashes on its own line yields an empty invalid block, and the search
    // resumes just past "-----BEGIN ".
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos &&
                                                label_end > line_end)) {
      blocks.push_back({"", "", false});
      pos = label_start;
      continue;
    }
    PemBlock block;
    block.label = std::string(text.substr(label_start, label_end - label_start));
    std::size_t body_start = label_end + kDashes.size();
    std::string end_marker = "-----END " + block.label + "-----";
    std::size_t end = text.find(end_marker, body_start);
    std::size_t next_begin = text.find(kBegin, body_start);
    // A missing END marker, or one beyond the next BEGIN, marks the block invalid; resuming at
    // body_start lets that next BEGIN still be found.
    if (end == std::string_view::npos || (next_begin != std::string_view::npos && next_begin < end)) {
      block.valid = false;
      blocks.push_back(std::move(block));
      pos = body_start;
      continue;
    }
    // A block decoding to no bytes counts as invalid.
    block.valid = base64_decode(text.substr(body_start, end - body_start), block.der) &&
                  !block.der.empty();
    blocks.push_back(std::move(block));
    pos = end + end_marker.size();
  }
  return blocks;
}

std::string pem_encode(std::string_view label, std::string_view der) {
  std::string b64 = base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    // append clamps the count, so the last line holds whatever is left, shorter than 64
    // characters.
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += "-----END " + std::string(label) + "-----\r\n";
  return out;
}

Result<void, std::string> generate_self_signed_certificate(const std::string& cert_path,
                                                           const std::string& key_path) {
  // Generation is skipped only when both files exist; if either is missing both are written anew,
  // replacing the other.
  if (exists(cert_path) && exists(key_path)) return {};
  QM_INFO(log::kNetwork, "Generating new self-signed certificates for first-run security...");
  auto generated = make_certificate();
  if (!generated.ok()) return Err(std::move(generated).error());

  std::filesystem::path folder = std::filesystem::path(key_path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    bool existed = std::filesystem::is_directory(folder, ec);
    // The folder that holds the key is created with all missing parents.
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err(log::os_error_text(ec));
    // The folder holds the private key: only the server's user may enter it.
    if (!existed) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  // The certificate's mode is applied only when the file is new; the key's mode of 0600 is forced
  // even on an existing file.
  if (auto w = write_whole_file(cert_path, pem_encode("CERTIFICATE", generated->cert_der), 0644,
                                false);
      !w.ok())
    return w;
  if (auto w = write_whole_file(key_path, pem_encode("PRIVATE KEY", generated->key_der), 0600,
                                true);
      !w.ok())
    return w;
  QM_INFO(log::kNetwork, "Certificates generated and saved to ./data/");
  return {};
}

Result<TlsContext, std::string> load_tls_config(const std::string& cert_path,
                                                const std::string& key_path) {
  auto cert_text = read_whole_file(cert_path);
  if (!cert_text.ok()) return Err(std::move(cert_text).error());
  auto key_text = read_whole_file(key_path);
  if (!key_text.ok()) return Err(std::move(key_text).error());

  std::vector<X509Ptr> chain;
  // Any invalid PEM section fails the whole file; valid blocks with other labels are skipped, and
  // certificates keep their file order.
  for (const PemBlock& block : parse_pem(*cert_text)) {
    if (!block.valid) return Err(std::string("invalid PEM section in certificate file"));
    if (block.label != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return Err(openssl_error("invalid certificate"));
    chain.push_back(std::move(cert));
  }

  std::vector<PemBlock> key_blocks = parse_pem(*key_text);
  const PemBlock* key_block = nullptr;
  int keys = 0;
  for (const PemBlock& block : key_blocks) {
    if (block.valid && (block.label == "RSA PRIVATE KEY" || block.label == "PRIVATE KEY" ||
                        block.label == "EC PRIVATE KEY")) {
      key_block = &block;
      ++keys;
    }
  }
  // Exactly one key block must be present; none or two or more are both refused.
  if (keys != 1) return Err(std::string("private key format not supported"));
  PkeyPtr key(parse_private_key(*key_block));
  // The queue is cleared so a failed parse leaves no error for later openssl_error calls to
  // report.
  ERR_clear_error();
  if (!key) return Err(std::string("unknown or invalid key format"));
  if (chain.empty()) return Err(std::string("no certificates found in certificate file"));

  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Err(openssl_error("TLS context could not be created"));
  // TLS 1.2 is the lowest version accepted; clients are not asked for certificates.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The first certificate in the file is the server's own; the rest are sent as its chain.
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1)
    return Err(openssl_error("certificate rejected"));
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1)
      return Err(openssl_error("certificate chain rejected"));
  // check_private_key fails when the key does not belong to the first certificate.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return Err(openssl_error("private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  return ctx;
}

}  // namespace qm::net
