#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Returns `bytes` as well-formed UTF-8: every maximal ill-formed subsequence
// (overlong forms, surrogates, code points above U+10FFFF, truncated or stray
// bytes) becomes one U+FFFD, the way a browser decodes a byte stream.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The Unicode scalar values of `bytes`, decoded the same way: U+FFFD for each
// maximal ill-formed subsequence.
std::vector<char32_t> utf8_scalars(std::string_view bytes);

// The number of Unicode scalar values of well-formed UTF-8 (what the codec
// hands over): every byte but a continuation byte starts one.
constexpr std::size_t utf8_scalar_count(std::string_view well_formed) {
  std::size_t count = 0;
  for (char byte : well_formed) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

// Appends code point `cp` (assumed a Unicode scalar value) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// `text` (well-formed UTF-8) without White_Space characters at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace qm
