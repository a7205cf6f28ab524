/*
 * Parses and checks setting values against SETTING_DEFINITIONS and reads and writes rows of the
 * server_settings table through a connection lent by the Database. Numbers go through
 * parse_setting_unsigned, which the signed parser and the Integer check both reuse. Writes tell
 * the Database's hot values to forget the key, so a later read goes back to the table.
 */
#include "db/settings.hpp"

#include <algorithm>

#include "db/hot_values.hpp"
#include "db/time_text.hpp"

namespace qm::db {

std::optional<std::uint64_t> parse_setting_unsigned(std::string_view text) {
  // Only one "+" is dropped: "++5" leaves "+5", whose "+" then fails the digit test; "+" alone
  // leaves nothing and is none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Guards value * 10 + digit <= kMax without overflowing. With value 1844674407370955161, digit
    // 5 gives (kMax - 5) / 10 = 1844674407370955161 and is accepted as kMax; digit 6 gives
    // 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_setting_signed(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  else if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The unsigned parser would strip a second "+", so "-+5" and "++5" are refused here first.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto magnitude = parse_setting_unsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // A negative magnitude may be one larger: "-9223372036854775808" gives magnitude kMax + 1, and
    // the unsigned 0 - magnitude converts to INT64_MIN.
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// Linear scan of the twelve definitions with an exact byte comparison.
const SettingDefinition* find_setting_definition(std::string_view key) {
  for (const auto& definition : SETTING_DEFINITIONS) {
    if (definition.key == key) return &definition;
  }
  return nullptr;
}

std::optional<std::string> validate_setting_value(const SettingDefinition& definition,
                                                  std::string_view value) {
  std::string message = "Invalid value for ";
  message += definition.key;
  switch (definition.kind) {
    case SettingKind::Bool:
      // Only these two lowercase spellings are accepted.
      if (value == "true" || value == "false") return std::nullopt;
      return message + ": must be true or false";
    case SettingKind::Integer: {
      // Parsed unsigned, so "-1" fails as not a whole number while "+5" passes. For
      // max_message_length, "0" yields "Invalid value for max_message_length: must be at least 1".
      auto number = parse_setting_unsigned(value);
      if (!number) return message + ": must be a whole number";
      if (*number < definition.min) return message + ": must be at least " + std::to_string(definition.min);
      if (*number > definition.max) return message + ": must be at most " + std::to_string(definition.max);
      return std::nullopt;
    }
    // Any text passes, the empty one included.
    case SettingKind::Text:
      return std::nullopt;
  }
  return std::nullopt;
}

AppResult<std::optional<std::string>> get_server_setting(Database& db, std::string_view key) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<std::string>> {
    auto stmt = connection.prepare("SELECT value FROM server_settings WHERE key = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(key);
    // A NULL value reads as an empty string, since get_text turns NULL into "".
    return stmt->fetch_optional([](const Statement& row) { return row.get_text(0); });
  });
}

AppResult<void> set_server_setting(Database& db, std::string_view key, std::string_view value) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // Upsert: a new key gets a row, an existing one has its value and updated_at replaced in
    // place.
    auto changed = connection.execute(
        "INSERT INTO server_settings (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, value, now_time_text());
    // Also after a failure: the statement may have landed before it failed.
    db.hot_values().forget_setting(key);
    if (!changed) return Err(std::move(changed).error());
    return {};
  });
}

AppResult<SettingPairs> get_all_server_settings(Database& db) {
  return db.with_connection([&](Connection& connection) -> AppResult<SettingPairs> {
    auto stmt = connection.prepare("SELECT key, value FROM server_settings ORDER BY key");
    if (!stmt) return Err(std::move(stmt).error());
    return stmt->fetch_all([](const Statement& row) {
      return std::pair<std::string, std::string>(row.get_text(0), row.get_text(1));
    });
  });
}

SettingPairs filter_internal_settings(SettingPairs settings) {
  // Unknown keys have no definition and are kept; of the listed keys, jwt_secret and
  // last_backup_at are removed.
  std::erase_if(settings, [](const auto& pair) {
    const auto* definition = find_setting_definition(pair.first);
    return definition != nullptr && definition->internal;
  });
  return settings;
}

}  // namespace qm::db
