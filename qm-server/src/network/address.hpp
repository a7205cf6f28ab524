#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

// A TCP peer or listening address, kept as text so that code outside the
// network layer needs no socket headers.
struct SocketAddress {
  std::string ip;  // canonical text: dotted IPv4, or compressed lower-case IPv6
  std::uint16_t port = 0;
  bool is_v6 = false;

  // "127.0.0.1:443" or "[::1]:443".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Parses "a.b.c.d:port" or "[v6]:port". Host names are never resolved; an
// IPv6 address without brackets does not parse.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Canonical text of an IPv4 or IPv6 address (no brackets, no port), or
// nothing when it is not one.
std::optional<std::string> canonical_ip(std::string_view text, bool v6);

}  // namespace qm::net
