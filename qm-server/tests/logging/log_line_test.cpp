/*
 * Tests the two line formats. format_console_line gives the local HH:MM:SS time, the level
 * right-aligned in five characters and the message, with optional colour escapes. With a null time
 * it prints a placeholder instead. format_file_line gives a UTC timestamp with microseconds, the
 * level, the target and the message.
 */
#include "logging/log_line.hpp"

#include <gtest/gtest.h>

namespace qm::log {
namespace {

TEST(LogLine, ConsoleLinesShowTimeLevelAndMessage) {
  // Only the hour, minute and second are set, since the console format uses nothing else.
  std::tm time{};
  time.tm_hour = 6;
  time.tm_min = 3;
  time.tm_sec = 9;
  EXPECT_EQ(log_time_format(), "%H:%M:%S");
  const std::vector<std::pair<Level, std::string>> plain = {
      {Level::Trace, "06:03:09 TRACE m\n"}, {Level::Debug, "06:03:09 DEBUG m\n"},
      {Level::Info, "06:03:09  INFO m\n"},  {Level::Warn, "06:03:09  WARN m\n"},
      {Level::Error, "06:03:09 ERROR m\n"},
  };
  for (const auto& [level, expected] : plain)
    EXPECT_EQ(format_console_line(level, "m", &time, false), expected);

  // With colours, the time and the padded level are each wrapped in an escape sequence that is
  // closed by a reset. The message stays uncoloured.
  const std::vector<std::pair<Level, std::string>> coloured = {
      {Level::Trace, "\x1b[2m06:03:09\x1b[0m \x1b[35mTRACE\x1b[0m m\n"},
      {Level::Debug, "\x1b[2m06:03:09\x1b[0m \x1b[34mDEBUG\x1b[0m m\n"},
      {Level::Info, "\x1b[2m06:03:09\x1b[0m \x1b[32m INFO\x1b[0m m\n"},
      {Level::Warn, "\x1b[2m06:03:09\x1b[0m \x1b[33m WARN\x1b[0m m\n"},
      {Level::Error, "\x1b[2m06:03:09\x1b[0m \x1b[31mERROR\x1b[0m m\n"},
  };
  for (const auto& [level, expected] : coloured)
    EXPECT_EQ(format_console_line(level, "m", &time, true), expected);

  // A null time pointer prints "<unknown time>" where the clock would go.
  EXPECT_EQ(format_console_line(Level::Info, "m", nullptr, false), "<unknown time>  INFO m\n");
}

TEST(LogLine, FileLinesShowUtcMicrosecondsLevelTargetAndMessage) {
  using namespace std::chrono;
  // 2026-12-16T06:41:07.123456789Z
  const system_clock::time_point when{
      duration_cast<system_clock::duration>(seconds(1797403267) + nanoseconds(123456789))};
  // The fractional part is cut off, not rounded: .123456789 becomes .123456.
  EXPECT_EQ(format_file_line(Level::Warn, kDb, "Slow query", when),
            "2026-12-16T06:41:07.123456Z  WARN qm_server::db: Slow query\n");
  // The epoch shows that the date is computed in UTC, with zero-padded microseconds.
  EXPECT_EQ(format_file_line(Level::Error, kRoot, "x", system_clock::time_point{seconds(0)}),
            "1970-01-01T00:00:00.000000Z ERROR qm_server: x\n");
}

}  // namespace
}  // namespace qm::log
