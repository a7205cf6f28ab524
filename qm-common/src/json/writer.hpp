#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/datetime.hpp"

namespace qm::json {

// Appends compact JSON to a text buffer. Writing cannot fail.

// A JSON string: '"' and '\' escaped, \b \t \n \f \r, other controls as
// \u00xx (lower-case hex); everything else, U+007F and non-ASCII included,
// copied as it is.
void write_string(std::string& out, std::string_view text);

inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }

template <class Int>
inline void write_integer(std::string& out, Int value) {
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Shortest round-trip text; whole values keep ".0"; not-finite values null.
void write_double(std::string& out, double value);
void write_float(std::string& out, float value);

// RFC 3339 in UTC with "Z", quoted.
void write_datetime(std::string& out, const DateTime& value);

}  // namespace qm::json
