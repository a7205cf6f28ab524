/*
 * Escapes text byte by byte for log lines. Backslash, newline, carriage return and tab get short
 * escapes; other controls and DEL become \x followed by two lower-case hex digits; bytes of 0x80
 * and above pass through, so UTF-8 is kept as it is.
 */
#include "http/log_text.hpp"

namespace qm::http {

std::string escape_for_log(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace qm::http
