/*
 * Converts between text and SocketAddress. Parsing splits at the last colon, checks the port and
 * the brackets, and normalises the host by passing it through the system's address conversion in
 * both directions.
 */
#include "network/address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace qm::net {

std::string SocketAddress::to_string() const {
  std::string port_text = std::to_string(port);
  if (is_v6) return "[" + ip + "]:" + port_text;
  return ip + ":" + port_text;
}

// The copy gives inet_pton a terminated string. Parsing to binary and printing back leaves one
// spelling per address, so "::0001" comes back as "::1".
std::optional<std::string> canonical_ip(std::string_view text, bool v6) {
  std::string host(text);
  unsigned char raw[16];
  int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, host.c_str(), raw) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(family, raw, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // The port takes one to five digits with no sign or blank. Leading zeros pass, so "00443" gives
  // port 443, and "0" gives 0.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return std::nullopt;

  bool v6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    v6 = true;
  }
  // A bare IPv6 address would have been split at its last colon above.
  if (!v6 && host.find(':') != std::string_view::npos) return std::nullopt;
  auto ip = canonical_ip(host, v6);
  if (!ip) return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(port), v6};
}

}  // namespace qm::net
