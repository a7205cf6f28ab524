/*
 * Decodes and repairs UTF-8 through one validator. At each position, sequence_length says whether
 * a well-formed sequence starts there and, if not, how many bytes the maximal ill-formed subpart
 * covers. is_valid_utf8, to_valid_utf8 and utf8_scalars all advance by that consumed count, so
 * they agree on where each bad run starts and ends. decode_at turns a checked sequence into its
 * code point and append_utf8 goes the other way. trim_unicode_white_space combines the validator
 * with the White_Space test to strip either end.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace qm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when the bytes
// there are ill-formed; `consumed` then tells how many bytes the maximal
// ill-formed subpart covers (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return consumed = 1;
  std::size_t need = 0;
  // lo and hi bound only the first continuation byte. The lead-specific ranges set below shut out
  // overlong forms, surrogates and values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t seen = 0; seen < need; ++seen, ++j) {
    if (j >= s.size()) break;
    const auto c = static_cast<std::uint8_t>(s[j]);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  // Counts the lead plus every continuation accepted before the break. E2 82 at the end of the
  // text gives consumed 2 and returns 0, so one U+FFFD covers both bytes. E0 80 stops at once with
  // consumed 1, and the 80 then becomes its own bad subpart.
  consumed = j - i;
  return consumed == need + 1 ? consumed : 0;
}

// Decodes the well-formed sequence at `i` (caller checked it).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  // The lead's mask keeps only its payload bits; each continuation byte then adds six bits.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    if (sequence_length(bytes, i, consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    if (sequence_length(bytes, i, consumed) == 0) {
      out += kReplacement;
    } else {
      out.append(bytes.data() + i, consumed);
    }
    i += consumed;
  }
  return out;
}

std::vector<char32_t> utf8_scalars(std::string_view bytes) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(bytes, i, consumed);
    out.push_back(len == 0 ? U'\uFFFD' : decode_at(bytes, i, len));
    i += consumed;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading end: walk forward over whole characters.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(text, begin, consumed);
    if (len == 0 || !is_unicode_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // Trailing end: step back to each character's lead byte.
  std::size_t end = text.size();
  while (end > begin) {
    // The inner walk stops at begin, so a character whose lead lies before begin is never reached.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t consumed = 0;
    const std::size_t len = sequence_length(text, start, consumed);
    // A bad or truncated tail leaves len unequal to the span back to the lead, and trimming ends
    // there.
    if (len != end - start || !is_unicode_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qm
