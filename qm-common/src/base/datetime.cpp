/*
 * Converts between DateTime, a count of seconds and nanoseconds since the epoch, and text.
 * to_civil splits the seconds into a calendar date and a time of day through std::chrono's civil
 * calendar. append_digits writes each field zero-padded, and both rfc3339 and format are built
 * from these two helpers. parse_rfc3339 goes the other way: it checks each fixed position, then
 * subtracts the zone offset to land in UTC.
 */
#include "base/datetime.hpp"

#include <chrono>

namespace qm {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(std::int64_t unix_seconds) {
  // C++ division truncates toward zero, so a negative remainder is moved up and the day count
  // moved down a day. For example, -1 gives days -1 and rest 86399, the last second of the day
  // before the epoch.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
          unsigned(rest / 3600), unsigned(rest % 3600 / 60), unsigned(rest % 60)};
}

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the most negative int64 from overflowing.
  std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out += '-';
  // Padding goes after the sign and counts only digits, so -5 at width 4 gives -0005. A value
  // wider than width is written whole and never cut.
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

std::string rfc3339(const DateTime& t, std::string_view suffix) {
  Civil c = to_civil(t.seconds);
  std::string out;
  out.reserve(36);
  append_digits(out, c.year, 4);
  out += '-';
  append_digits(out, c.month, 2);
  out += '-';
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, c.hour, 2);
  out += ':';
  append_digits(out, c.minute, 2);
  out += ':';
  append_digits(out, c.second, 2);
  append_fraction(out, t.nanos);
  out += suffix;
  return out;
}

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

DateTime DateTime::now() {
  auto since = system_clock::now().time_since_epoch();
  auto ns = duration_cast<nanoseconds>(since).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // The same floor correction as in to_civil, for a clock reading before the epoch.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  return {secs, static_cast<std::uint32_t>(frac)};
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out += '.';
  // Picks the shortest exact width: 500'000'000 gives .500, 1'500'000 gives .001500, and 1 gives
  // .000000001.
  if (nanos % 1'000'000 == 0) {
    append_digits(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_digits(out, nanos / 1'000, 6);
  } else {
    append_digits(out, nanos, 9);
  }
}

std::string DateTime::to_rfc3339_z() const { return rfc3339(*this, "Z"); }
std::string DateTime::to_rfc3339_offset() const { return rfc3339(*this, "+00:00"); }

std::string DateTime::format(std::string_view pattern) const {
  Civil c = to_civil(seconds);
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone % at the end of the pattern is copied as it is.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y': append_digits(out, c.year, 4); break;
      case 'm': append_digits(out, c.month, 2); break;
      case 'd': append_digits(out, c.day, 2); break;
      case 'H': append_digits(out, c.hour, 2); break;
      case 'M': append_digits(out, c.minute, 2); break;
      case 'S': append_digits(out, c.second, 2); break;
      case '%': out += '%'; break;
      default:
        // An unknown directive such as %x is copied whole.
        out += '%';
        out += pattern[i];
    }
  }
  return out;
}

std::optional<DateTime> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // digits checks its own bounds, so reading four digits before the length test is sound. Once the
  // size is at least 19, every fixed index below stays in range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // The day is left to ymd.ok(), which rejects day 0 and any day past the month's end, including
  // February 29 in a non-leap year. Second 60 is refused here.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                     std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit is scaled by its place, so .5 gives 500'000'000. After nine digits scale
      // reaches 0, and any further digits are accepted but add nothing.
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z" || zone == "UTC") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below, so +05:30 gives offset 19800 and a local 05:30 becomes 00:00
    // UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return DateTime{secs, nanos};
}

}  // namespace qm
