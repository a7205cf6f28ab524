#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::db {
class Database;
}

namespace qm::app {

// The download limit in KiB per second that the file downloads start with,
// from the stored text of `max_download_speed_kbps`: an unsigned 32-bit
// decimal number (one optional "+", digits only). A missing setting or any
// other text gives 0, which means unlimited.
std::uint32_t parse_download_limit_kbps(const std::optional<std::string>& stored);

// The same, read from the store; a failed read gives 0.
std::uint32_t read_download_limit_kbps(db::Database& db);

}  // namespace qm::app
