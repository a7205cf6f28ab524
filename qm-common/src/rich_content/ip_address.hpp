#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::rich {

// One IPv4 or IPv6 address, bytes in network order (IPv4 in the first four).
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t address);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Numeric text only ("192.0.2.1", "2001:db8::1"); no brackets, no names.
  static std::optional<IpAddress> parse(std::string_view text);

  std::uint32_t v4_value() const;
  // "192.0.2.1" or "2001:db8::1".
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// Whether an address is one the server may connect to on a user's behalf:
// false for unspecified, loopback, private, shared (100.64/10), link-local,
// unique-local, site-local, multicast, documentation, benchmarking, reserved
// and broadcast ranges, and for IPv6 forms that carry such an IPv4 address
// (mapped, compatible, NAT64, 6to4) or tunnel to one (Teredo).
bool is_public_address(const IpAddress& address);

}  // namespace qm::rich
