/*
 * Reads the stored download limit and parses it with the HTTP throttle's parser.
 */
#include "main/download_limit.hpp"

#include "db/settings.hpp"
#include "http/download_throttle.hpp"

namespace qm::app {

std::uint32_t parse_download_limit_kbps(const std::optional<std::string>& stored) {
  return http::parse_download_limit_kbps(stored);
}

std::uint32_t read_download_limit_kbps(db::Database& db) {
  auto stored = db::get_server_setting(db, "max_download_speed_kbps");
  // Only a failed read stops here. A setting that is absent still reaches the parser, which gives
  // 0.
  if (!stored) return 0;
  return parse_download_limit_kbps(*stored);
}

}  // namespace qm::app
