/*
 * Writes JSON strings, floats and date-times for the header's inline writers. write_string looks
 * each byte up in kEscapes and copies unescaped runs in bulk. Floats go through std::to_chars and
 * are then adjusted to JSON's number grammar.
 */
#include "json/writer.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace qm::json {
namespace {

// For each byte: 0 copies it, anything else is the character after the
// backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <class Float>
void write_floating(std::string& out, Float value) {
  // JSON has no NaN or infinity, so these values are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // Keeps a whole value visibly floating: 3 is written 3.0 and -0 is written -0.0. Values
    // written with an exponent get no .0.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e+21" is written "1e21".
  out.append(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
  out += exponent;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    char escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    out.append(run, p);
    out += '\\';
    out += escape;
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void write_double(std::string& out, double value) { write_floating(out, value); }
void write_float(std::string& out, float value) { write_floating(out, value); }

void write_datetime(std::string& out, const DateTime& value) {
  out += '"';
  out += value.to_rfc3339_z();
  out += '"';
}

}  // namespace qm::json
