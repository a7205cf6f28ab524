/*
 * Makes and checks HS256 JWT session tokens: the fixed header and the JSON claims are each
 * base64url-encoded and joined by a dot, an HMAC-SHA256 of that text under the secret is encoded
 * and appended after a second dot. Verification runs the same steps in reverse and in a set order:
 * exactly three parts, strict decoding of each, an "alg" of HS256, a constant-time signature
 * comparison, and only then the claims, the expiry with leeway and the user id. An empty secret is
 * refused on both sides.
 */
#include "session/session_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <ctime>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "protocol/records.hpp"

namespace qm::session {
namespace {

// Written into every token as is; verification checks only its "alg", so "typ" may differ in a
// token it accepts.
constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Seconds a token stays accepted after its "exp".
constexpr std::int64_t kLeewaySeconds = 60;

AppError invalid_token() { return AppError::auth("Invalid or expired token"); }

// True only when HMAC succeeded and produced exactly 32 bytes, the SHA-256 size, so a short or
// failed result is never taken for a signature.
bool hmac_sha256(std::string_view key, std::string_view data, std::array<unsigned char, 32>& mac) {
  unsigned int length = 0;
  unsigned char* result = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
                               &length);
  return result != nullptr && length == mac.size();
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// "+5" and "0005" are 5; anything but an optional sign and digits is not.
bool parse_user_id(std::string_view text, std::int64_t& out) {
  // A plus sign is stripped by hand because from_chars does not take one; the digit check after it
  // keeps "+-5" from parsing as -5.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end-pointer check refuses trailing text, so "5x" fails rather than giving 5.
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // One output character per 6 bits, rounded up: 5 bytes reserve (20 + 2) / 3 = 7, which is 4 for
  // the full group plus 3 for the 2-byte tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Unpadded tails: 1 leftover byte gives 2 characters and 2 leftover bytes give 3; no '=' is
  // written.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
  // A single trailing character carries only 6 bits, less than a byte, so no encoding can end that
  // way.
  if (text.size() % 4 == 1) return false;
  out.clear();
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The character's position is its 6-bit value; '=' and anything else outside the alphabet fail
    // here.
    std::size_t index = kAlphabet.find(c);
    if (index == std::string_view::npos) return false;
    // Only the low bits still pending are read, so bits shifted out of the 32-bit accumulator do
    // not matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, so every token has one spelling.
  return (acc & ((1u << bits) - 1)) == 0;
}

AppResult<std::string> create_session_token(std::string_view secret, std::int64_t user_id,
                                            std::string_view username, std::int64_t token_version,
                                            std::int64_t now_seconds) {
  // "sub" is the user id as decimal text and "exp" is now plus 86400, e.g. now 1000 gives exp
  // 87400.
  Claims claims{std::to_string(user_id), std::string(username),
                static_cast<std::uint64_t>(now_seconds + kSessionTokenLifetimeSeconds), token_version};
  std::string token = base64url_encode(kHeader);
  token += '.';
  token += base64url_encode(json::encode(claims));
  std::array<unsigned char, 32> mac{};
  // An empty key would let anyone forge tokens.
  if (secret.empty() || !hmac_sha256(secret, token, mac))
    return Err(AppError::other("Failed to sign the session token"));
  // The signature covers "header.claims", the exact text verification recomputes up to its second
  // dot.
  token += '.';
  token += base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

AppResult<std::string> create_session_token(std::string_view secret, std::int64_t user_id,
                                            std::string_view username, std::int64_t token_version) {
  // Uses wall-clock seconds from std::time.
  return create_session_token(secret, user_id, username, token_version, unix_now());
}

AppResult<TokenIdentity> verify_session_token(std::string_view secret, std::string_view token,
                                              std::int64_t now_seconds) {
  if (secret.empty()) return Err(invalid_token());
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return Err(invalid_token());
  std::size_t second = token.find('.', first + 1);
  // Exactly two dots; a third makes the token invalid.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Err(invalid_token());

  std::string header_text, claims_text, signature;
  if (!base64url_decode(token.substr(0, first), header_text) ||
      !base64url_decode(token.substr(first + 1, second - first - 1), claims_text) ||
      !base64url_decode(token.substr(second + 1), signature))
    return Err(invalid_token());

  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(header_text, ec);
  if (ec || !header.is_object()) return Err(invalid_token());
  const auto* alg = header.as_object().if_contains("alg");
  // Only HS256 is accepted, so the header cannot name another algorithm.
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "HS256") return Err(invalid_token());

  std::array<unsigned char, 32> mac{};
  // CRYPTO_memcmp takes the same time wherever the bytes differ; a signature of the wrong length
  // is refused before the comparison.
  if (!hmac_sha256(secret, token.substr(0, second), mac) || signature.size() != mac.size() ||
      CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) != 0)
    return Err(invalid_token());

  // Claims are read only once the signature matches; with exp 87400 the check below accepts up to
  // now 87460 and refuses from 87461.
  auto claims = json::decode<Claims>(claims_text);
  if (!claims) return Err(invalid_token());
  // Valid while now - 60 <= exp.
  if (now_seconds > kLeewaySeconds && static_cast<std::uint64_t>(now_seconds - kLeewaySeconds) > claims->exp)
    return Err(invalid_token());

  std::int64_t user_id = 0;
  // A bad "sub" gets its own message, distinct from signature or expiry failures.
  if (!parse_user_id(claims->sub, user_id)) return Err(AppError::auth("Invalid user ID in token"));
  return TokenIdentity{user_id, std::move(claims->username), claims->token_version};
}

AppResult<TokenIdentity> verify_session_token(std::string_view secret, std::string_view token) {
  // Uses wall-clock seconds from std::time.
  return verify_session_token(secret, token, unix_now());
}

}  // namespace qm::session
