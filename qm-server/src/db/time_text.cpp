/*
 * Converts between DateTime and the store's text forms; a text that fails as it stands is parsed
 * again with "+00:00" appended, so a stored time without offset is read as UTC.
 */
#include "db/time_text.hpp"

namespace qm::db {

std::string time_text(const DateTime& time) { return time.to_rfc3339_offset(); }

std::string now_time_text() { return time_text(DateTime::now()); }

std::string date_text(const DateTime& time) { return time.format("%Y-%m-%d"); }

std::optional<DateTime> parse_time_text(std::string_view text) {
  if (auto parsed = parse_rfc3339(text)) return parsed;
  std::string as_utc(text);
  as_utc += "+00:00";
  return parse_rfc3339(as_utc);
}

}  // namespace qm::db
