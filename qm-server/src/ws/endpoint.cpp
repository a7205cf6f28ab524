/*
 * Checks that a request is a WebSocket opening handshake, works out the client's address, and
 * computes the accept value. The GET route for "/" answers with either 404 or 101. For a 101 it
 * stores a callback that later gives the upgraded connection, the key, the address and the session
 * entry to complete_ws_upgrade.
 */
#include "ws/endpoint.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "network/address.hpp"
#include "network/upgrade.hpp"

namespace qm::ws {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on commas and trims each item, so "keep-alive, Upgrade" matches "upgrade" on its second
// item, ignoring case.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (net::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The canonical text of an IPv4 or IPv6 address (no brackets, port or zone).
std::optional<std::string> parse_ip(std::string_view text) {
  // The caller picks the parse from whether the text holds a colon, which IPv6 text has and plain
  // IPv4 text does not.
  if (text.find(':') != std::string_view::npos) return net::canonical_ip(text, true);
  return net::canonical_ip(text, false);
}

}  // namespace

std::optional<std::string> websocket_key_of(const net::Request& request) {
  if (request.method != "GET") return std::nullopt;
  const std::string* connection = request.headers.find("connection");
  if (connection == nullptr || !has_token(*connection, "upgrade")) return std::nullopt;
  const std::string* upgrade = request.headers.find("upgrade");
  if (upgrade == nullptr || !net::iequals(*upgrade, "websocket")) return std::nullopt;
  const std::string* version = request.headers.find("sec-websocket-version");
  if (version == nullptr || *version != "13") return std::nullopt;
  const std::string* key = request.headers.find("sec-websocket-key");
  if (key == nullptr) return std::nullopt;
  // Only asked once every header check has passed.
  if (!request.can_upgrade()) return std::nullopt;
  return *key;
}

std::string determine_client_ip(const net::Request& request, bool trust_proxy) {
  if (trust_proxy) {
    const std::string* last = nullptr;
    for (const auto& field : request.headers)
      if (net::iequals(field.name, "x-forwarded-for")) last = &field.value;
    if (last != nullptr) {
      bool visible = true;
      for (unsigned char c : *last)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) visible = false;
      if (visible) {
        std::string_view value = *last;
        std::size_t comma = value.rfind(',');
        std::string_view entry = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
        if (auto ip = parse_ip(entry)) return *ip;
      }
    }
  }
  // Also reached when the forwarded entry does not parse as an IP address.
  return request.remote.ip;
}

std::string websocket_accept_value(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 of 20 digest bytes needs 4*((20+2)/3) = 28 characters, plus 1 for the terminating NUL
  // that EVP_EncodeBlock writes.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

net::Response handle_ws_upgrade(const net::Request& request, bool trust_proxy, SessionEntry entry,
                                WsSettings settings) {
  auto key = websocket_key_of(request);
  if (!key) return net::Response::empty(404);
  std::string client_ip = determine_client_ip(request, trust_proxy);
  net::Response response = net::Response::empty(101);
  // The callback owns moved copies of the key, address and entry, so they outlive this request.
  response.upgrade = [key = std::move(*key), client_ip = std::move(client_ip), entry = std::move(entry),
                      settings](std::unique_ptr<net::UpgradedConnection> connection) mutable {
    complete_ws_upgrade(std::move(connection), std::move(key), std::move(client_ip), std::move(entry), settings);
  };
  return response;
}

net::Router build_ws_router(bool trust_proxy, SessionEntry entry, WsSettings settings) {
  net::Router router;
  // handle_ws_upgrade takes the entry by value, so each request gets its own copy.
  router.get("/", [trust_proxy, entry = std::move(entry), settings](net::Request& request) -> net::Task<net::Response> {
    co_return handle_ws_upgrade(request, trust_proxy, entry, settings);
  });
  return router;
}

}  // namespace qm::ws
