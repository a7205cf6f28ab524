#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A UTC instant with nanosecond resolution, wide enough for any year 0..9999.
struct DateTime {
  std::int64_t seconds = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;     // 0..999'999'999

  static DateTime now();
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0) {
    return {seconds, nanos};
  }

  // The same instant moved by a whole number of seconds.
  DateTime plus_seconds(std::int64_t delta) const { return {seconds + delta, nanos}; }

  // RFC 3339 in UTC ending in "Z"; the fraction has 0, 3, 6 or 9 digits: none
  // when zero, else the fewest of 3/6/9 that hold it exactly.
  std::string to_rfc3339_z() const;
  // The same, ending in "+00:00" (the form the database stores).
  std::string to_rfc3339_offset() const;
  // strftime-like with %Y %m %d %H %M %S and %%; other characters are copied.
  std::string format(std::string_view pattern) const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Parses an RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm"
// or "UTC"), date and time separated by "T", "t" or a space; the result is
// converted to UTC. Nothing is returned for anything else.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// Appends the digits of the fraction rule above, with its leading '.'.
void append_fraction(std::string& out, std::uint32_t nanos);

}  // namespace qm
