/*
 * Decodes UTF-8 one sequence at a time with decode_one. The validity check, the lossy copy and the
 * scalar list all walk the bytes the same way, so they agree on where each invalid sequence ends.
 */
#include "main/logging/utf8.hpp"

namespace qm::log {

namespace {

struct Decoded {
  char32_t scalar = 0;
  std::size_t length = 1;  // bytes taken; for an invalid sequence, its maximal invalid prefix
  bool valid = false;
};

Decoded decode_one(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t continuation = 0;
  char32_t scalar = 0;
  // Only the second byte has this narrowed range; the loop widens it again after that byte. E0 80
  // fails here with length 1, so E0 and 80 each become their own U+FFFD.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::size_t j = 1; j <= continuation; ++j) {
    // A truncated or broken sequence keeps its lead byte and the continuation bytes already
    // accepted. E2 82 at the end of input is one invalid sequence of 2 bytes.
    if (i + j >= s.size()) return {0, j, false};
    const auto byte = static_cast<unsigned char>(s[i + j]);
    if (byte < low || byte > high) return {0, j, false};
    low = 0x80;
    high = 0xBF;
    scalar = (scalar << 6) | (byte & 0x3F);
  }
  return {scalar, continuation + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

std::vector<char32_t> utf8_scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_one(s, i);
    out.push_back(d.valid ? d.scalar : U'\uFFFD');
    i += d.length;
  }
  return out;
}

}  // namespace qm::log
