#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "logging/log.hpp"

// The text of one log line, for the console and for the file.
namespace qm::log {

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view padded_level_name(Level level);

// "06:41:07  INFO message\n" in local time; with colours the time is dimmed
// and the level coloured. Without a time, "<unknown time>" stands in.
std::string format_console_line(Level level, std::string_view message, const std::tm* local_time,
                                bool colours);

// "2026-12-16T06:41:07.123456Z  INFO qm_server::db: message\n".
std::string format_file_line(Level level, std::string_view target, std::string_view message,
                             std::chrono::system_clock::time_point when);

}  // namespace qm::log
