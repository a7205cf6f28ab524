#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.hpp"

namespace qm::db {

// Every time the store binds is UTC written as RFC 3339 with "+00:00" and a
// fraction of 3, 6 or 9 digits (none when zero). Texts of one form sort in
// time order, which is why queries compare times as text.
std::string time_text(const DateTime& time);
std::string now_time_text();

// The UTC calendar date "YYYY-MM-DD".
std::string date_text(const DateTime& time);

// Reads a stored time: RFC 3339 with any offset, or SQLite's own
// "YYYY-MM-DD HH:MM:SS[.fff]" (what datetime('now') writes), taken as UTC.
std::optional<DateTime> parse_time_text(std::string_view text);

}  // namespace qm::db
