/*
 * Holds IPv4 and IPv6 addresses as 16 network-order bytes and decides which of them are public. An
 * IPv4 address is tested against a table of blocked prefixes. An IPv6 address first has any
 * embedded IPv4 address (mapped, NAT64, 6to4) pulled out and judged by the IPv4 table; otherwise
 * it is tested against its own blocked prefixes. Parsing and printing go through inet_pton and
 * inet_ntop.
 */
#include "rich_content/ip_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qm::rich {
namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int prefix) {
  // Shifting by 32 is undefined, so prefix 0 gets an empty mask explicitly. Example: prefix 12
  // gives mask 0xFFF00000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

bool is_public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t net;
    int prefix;
  };
  static constexpr Range kBlocked[] = {
      {ip(0, 0, 0, 0), 8},       // "this network"
      {ip(10, 0, 0, 0), 8},      // private
      {ip(100, 64, 0, 0), 10},   // shared address space (carrier NAT)
      {ip(127, 0, 0, 0), 8},     // loopback
      {ip(169, 254, 0, 0), 16},  // link-local
      {ip(172, 16, 0, 0), 12},   // private
      {ip(192, 0, 0, 0), 24},    // protocol assignments
      {ip(192, 0, 2, 0), 24},    // documentation
      {ip(192, 88, 99, 0), 24},  // 6to4 relay anycast
      {ip(192, 168, 0, 0), 16},  // private
      {ip(198, 18, 0, 0), 15},   // benchmarking
      {ip(198, 51, 100, 0), 24}, // documentation
      {ip(203, 0, 113, 0), 24},  // documentation
      {ip(224, 0, 0, 0), 4},     // multicast
      {ip(240, 0, 0, 0), 4},     // reserved, and the broadcast address
  };
  // One matching range makes an address non-public; overlaps do not matter.
  for (const auto& r : kBlocked) {
    if (in_v4(a, r.net, r.prefix)) return false;
  }
  return true;
}

using Bytes16 = std::array<std::uint8_t, 16>;

// Whether the first `bits` bits of `b` equal those of `want`.
bool prefix_is(const Bytes16& b, const Bytes16& want, int bits) {
  // Whole bytes are compared first, then the leftover bits of the next byte. Example: bits 10
  // compares byte 0 and the top two bits of byte 1 (mask 0xC0); bits 7 compares the top seven bits
  // of byte 0 (mask 0xFE). Bytes left out of a braced want are zero.
  for (int k = 0; k < bits / 8; ++k) {
    if (b[k] != want[k]) return false;
  }
  if (bits % 8 != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    if ((b[bits / 8] & mask) != (want[bits / 8] & mask)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& b, int offset) {
  return (std::uint32_t(b[offset]) << 24) | (std::uint32_t(b[offset + 1]) << 16) |
         (std::uint32_t(b[offset + 2]) << 8) | std::uint32_t(b[offset + 3]);
}

bool is_public_v6(const std::array<std::uint8_t, 16>& b) {
  // IPv4-mapped (::ffff:0:0/96) and the NAT64 well-known prefix (64:ff9b::/96)
  // reach the embedded IPv4 address.
  if (prefix_is(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) {
    // Bytes 12 to 15 hold the embedded IPv4 address, and its verdict alone counts. Mapped
    // addresses return here before the ::/96 test, which would otherwise not match them anyway
    // because of the 0xFF bytes.
    return is_public_v4(v4_at(b, 12));
  }
  // The well-known prefix is tested before the table, whose local-use NAT64 /48 shares the same
  // first four bytes.
  if (prefix_is(b, {0x00, 0x64, 0xFF, 0x9B}, 96)) return is_public_v4(v4_at(b, 12));
  // 6to4 (2002::/16) carries its IPv4 relay in bits 16..47.
  if (prefix_is(b, {0x20, 0x02}, 16)) return is_public_v4(v4_at(b, 2));
  // Unspecified, loopback and the deprecated IPv4-compatible ::/96.
  if (prefix_is(b, {}, 96)) return false;
  struct Range {
    Bytes16 head;
    int bits;
  };
  static constexpr Range kBlocked[] = {
      {{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48},  // local-use NAT64
      {{0x01, 0x00}, 64},                          // discard-only
      {{0x20, 0x01, 0x00, 0x00}, 23},              // protocol assignments, Teredo
      {{0x20, 0x01, 0x0D, 0xB8}, 32},              // documentation
      {{0x3F, 0xFF}, 20},                          // documentation
      {{0xFC}, 7},                                 // unique-local
      {{0xFE, 0x80}, 10},                          // link-local
      {{0xFE, 0xC0}, 10},                          // site-local (deprecated)
      {{0xFF}, 8},                                 // multicast
  };
  for (const auto& r : kBlocked) {
    if (prefix_is(b, r.head, r.bits)) return false;
  }
  return true;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t address) {
  IpAddress a;
  a.family = Family::V4;
  a.bytes[0] = static_cast<std::uint8_t>(address >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(address >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(address >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(address);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress a;
  a.family = Family::V6;
  a.bytes = bytes;
  return a;
}

// Text longer than 64 characters is no address; the NUL check keeps c_str from cutting the text
// short. IPv4 fills only bytes 0 to 3 and leaves the rest zero, as v4 does, so the defaulted
// comparison finds equal addresses equal.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = Family::V4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = Family::V6;
    return a;
  }
  return std::nullopt;
}

// Reads bytes 0 to 3 back as a host-order value, the inverse of v4.
std::uint32_t IpAddress::v4_value() const { return v4_at(bytes, 0); }

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_public_address(const IpAddress& address) {
  return address.family == IpAddress::Family::V4 ? is_public_v4(address.v4_value())
                                                  : is_public_v6(address.bytes);
}

}  // namespace qm::rich
