/*
 * Formats the two kinds of log line. Console lines carry the local time of day, the padded level
 * name, optional ANSI colour codes and the message, but no target; file lines carry a UTC
 * timestamp with microseconds, the level, the target and the message. Both end in a line break, so
 * callers write them unchanged.
 */
#include "logging/log_line.hpp"

#include <fmt/format.h>

namespace qm::log {
namespace {

// Padded to five characters so messages line up; indexed by the Level value, so the order must
// follow the enum.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// SGR colours of the level names: magenta, blue, green, yellow, red.
constexpr std::string_view kLevelColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                              "\x1b[31m"};

}  // namespace

std::string_view log_time_format() { return "%H:%M:%S"; }

std::string_view padded_level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::string format_console_line(Level level, std::string_view message, const std::tm* local_time,
                                bool colours) {
  char time_text[32] = "<unknown time>";
  if (local_time) {
    const std::string format(log_time_format());
    // strftime returns 0 when the text does not fit, which leaves the buffer undefined, so the
    // placeholder is written again.
    if (std::strftime(time_text, sizeof time_text, format.c_str(), local_time) == 0)
      std::snprintf(time_text, sizeof time_text, "<unknown time>");
  }
  if (!colours) return fmt::format("{} {} {}\n", time_text, padded_level_name(level), message);
  // \x1b[2m dims the time and \x1b[0m resets after the time and after the level.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}\n", time_text,
                     kLevelColours[static_cast<int>(level)], padded_level_name(level), message);
}

std::string format_file_line(Level level, std::string_view target, std::string_view message,
                             std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Rounds toward earlier times for instants before the epoch: -1.5 s is -1500000 µs, giving
  // seconds -1 and fraction -500000, corrected to -2 and 500000.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (!gmtime_r(&t, &utc))
    return fmt::format("<unknown time> {} {}: {}\n", padded_level_name(level), target, message);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction,
                     padded_level_name(level), target, message);
}

}  // namespace qm::log
