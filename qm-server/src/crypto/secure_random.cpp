/*
 * Draws bytes from the kernel's getrandom call and shapes them into alphanumeric text or UUID
 * text. Both shapers get their bytes from fill_secure_random, which loops until the span is full
 * and passes any error on unchanged.
 */
#include "crypto/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace qm::db {

AppResult<void> fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags 0 read the default pool, and a call may return fewer bytes than asked, so the loop
    // moves on by what came back; EINTR retries without moving.
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(AppError::other("secure random source failed: " + std::system_category().message(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

AppResult<std::string> random_alphanumeric_string(std::size_t length) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 * 62: bytes from 248 up are drawn again, so that every
  // character is equally likely.
  static constexpr std::uint8_t kLimit = 248;
  std::string text;
  text.reserve(length);
  std::uint8_t buffer[64];
  while (text.size() < length) {
    // Each round refills all 64 bytes; those left over once the string is full are dropped.
    if (auto filled = fill_secure_random(buffer); !filled) return Err(std::move(filled).error());
    for (std::uint8_t byte : buffer) {
      if (byte >= kLimit) continue;
      text += kAlphabet[byte % kAlphabet.size()];
      if (text.size() == length) break;
    }
  }
  return text;
}

AppResult<std::string> random_uuid_v4() {
  std::uint8_t bytes[16];
  if (auto filled = fill_secure_random(bytes); !filled) return Err(std::move(filled).error());
  // For example 0xd3 becomes 0x43, so the thirteenth hex digit is always 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace qm::db
