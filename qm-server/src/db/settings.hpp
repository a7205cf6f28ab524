#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "base/app_error.hpp"

namespace qm::db {

enum class SettingKind { Bool, Integer, Text };

// One server setting that administrators may see and change. `min` and `max`
// (inclusive) bound an Integer setting; internal settings are written only by
// the server itself and never shown to clients.
struct SettingDefinition {
  SettingKind kind;
  std::uint64_t min;
  std::uint64_t max;
  std::string_view key;
  std::optional<std::string_view> default_value;
  bool internal;
};

inline constexpr std::array<SettingDefinition, 12> SETTING_DEFINITIONS = {{
    {SettingKind::Bool, 0, 0, "allow_registration", "true", false},
    {SettingKind::Bool, 0, 0, "use_default_role", "true", false},
    {SettingKind::Integer, 0, std::numeric_limits<std::uint64_t>::max(), "max_upload_size_mb", "50", false},
    {SettingKind::Integer, 0, 4294967295u, "max_download_speed_kbps", "0", false},
    {SettingKind::Integer, 0, 4294967295u, "retention_days", "0", false},
    {SettingKind::Integer, 1, 1000000, "max_message_length", "4000", false},
    {SettingKind::Integer, 0, 8760, "backup_interval_hours", "0", false},
    {SettingKind::Integer, 1, 1000, "backup_keep_count", "5", false},
    {SettingKind::Text, 0, 0, "backup_path", "", false},
    {SettingKind::Text, 0, 0, "storage_dir", std::nullopt, false},
    {SettingKind::Text, 0, 0, "jwt_secret", std::nullopt, true},
    {SettingKind::Text, 0, 0, "last_backup_at", std::nullopt, true},
}};

// Setting numbers: digits only after one optional "+" (and for the signed
// form "-"), fitting the type; anything else, blanks included, is none.
std::optional<std::uint64_t> parse_setting_unsigned(std::string_view text);
std::optional<std::int64_t> parse_setting_signed(std::string_view text);

// The definition whose key is exactly `key` (case and blanks matter).
const SettingDefinition* find_setting_definition(std::string_view key);

// None when `value` is acceptable for the setting, else the text to show the
// administrator ("Invalid value for <key>: ...").
std::optional<std::string> validate_setting_value(const SettingDefinition& definition,
                                                  std::string_view value);

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// The stored value, none when the key has no row.
AppResult<std::optional<std::string>> get_server_setting(Database& db, std::string_view key);
// Stores the value as given, with no definition looked up and no check.
AppResult<void> set_server_setting(Database& db, std::string_view key, std::string_view value);
// Every stored (key, value), keys in byte order.
AppResult<SettingPairs> get_all_server_settings(Database& db);
// The pairs without those of internal settings; unknown keys stay.
SettingPairs filter_internal_settings(SettingPairs settings);

}  // namespace qm::db
