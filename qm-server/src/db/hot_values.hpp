#pragma once

// Store values the chat intake reads for every message, kept in memory
// between changes: server settings and each channel's slow-mode delay. Their
// only writers (set_server_setting, set_slow_mode, delete_channel) drop what
// they change, so a read after a change always sees it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/database.hpp"
#include "base/app_error.hpp"

namespace qm::db {

class HotValues {
 public:
  std::optional<std::optional<std::string>> setting(std::string_view key) const;
  std::optional<std::uint32_t> slow_mode(std::int64_t channel_id) const;

  // A fill carries the generation read before its query: a change that
  // landed meanwhile makes the fill a no-op instead of caching a stale value.
  std::uint64_t generation() const;
  void fill_setting(std::uint64_t generation, std::string_view key, std::optional<std::string> value);
  void fill_slow_mode(std::uint64_t generation, std::int64_t channel_id, std::uint32_t delay);

  void forget_setting(std::string_view key);
  void forget_slow_mode(std::int64_t channel_id);

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, std::optional<std::string>> settings_;
  std::unordered_map<std::int64_t, std::uint32_t> slow_modes_;
};

// get_server_setting through the cache.
AppResult<std::optional<std::string>> get_server_setting_cached(Database& db, std::string_view key);
// get_slow_mode through the cache; only channels that exist are kept, so
// asking for made-up ids costs a query each and no memory.
AppResult<std::uint32_t> get_slow_mode_cached(Database& db, std::int64_t channel_id);
// The largest slow-mode delay of any channel, 0 without channels.
AppResult<std::uint32_t> get_longest_slow_mode(Database& db);

}  // namespace qm::db
