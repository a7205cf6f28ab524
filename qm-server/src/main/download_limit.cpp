#include "main/download_limit.hpp"

#include <limits>

#include "db/backup.hpp"
#include "db/settings.hpp"

namespace qm::app {

std::uint32_t parse_download_limit_kbps(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  const auto number = db::parse_setting_unsigned(*stored);
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*number);
}

std::uint32_t read_download_limit_kbps(db::Database& db) {
  auto stored = db::get_server_setting(db, "max_download_speed_kbps");
  if (!stored) return 0;
  return parse_download_limit_kbps(*stored);
}

}  // namespace qm::app
