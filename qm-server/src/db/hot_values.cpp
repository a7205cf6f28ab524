/*
 * Keeps server settings and channel slow-mode delays in two maps behind one mutex and one
 * generation counter. A cached read looks in the map first. On a miss it reads the generation,
 * queries the store, then fills the map under that generation. Every forget raises the counter, so
 * a fill whose query began before a change is dropped. get_longest_slow_mode never uses the cache.
 */
#include "db/hot_values.hpp"

#include <algorithm>
#include <limits>

#include "db/settings.hpp"

namespace qm::db {

// The outer nullopt means the key was never filled; a filled inner nullopt means the store was
// read and holds no such setting.
std::optional<std::optional<std::string>> HotValues::setting(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = settings_.find(std::string(key));
  if (found == settings_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint32_t> HotValues::slow_mode(std::int64_t channel_id) const {
  std::lock_guard lock(mutex_);
  auto found = slow_modes_.find(channel_id);
  if (found == slow_modes_.end()) return std::nullopt;
  return found->second;
}

std::uint64_t HotValues::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void HotValues::fill_setting(std::uint64_t generation, std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // A stale fill is ignored: generation read as 3, forget_setting raises it to 4, and the fill
  // carrying 3 does nothing.
  if (generation == generation_) settings_.insert_or_assign(std::string(key), std::move(value));
}

void HotValues::fill_slow_mode(std::uint64_t generation, std::int64_t channel_id, std::uint32_t delay) {
  std::lock_guard lock(mutex_);
  if (generation == generation_) slow_modes_.insert_or_assign(channel_id, delay);
}

void HotValues::forget_setting(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Raising the shared counter voids every fill in flight, for any key of either map, not only
  // this one.
  ++generation_;
  settings_.erase(std::string(key));
}

void HotValues::forget_slow_mode(std::int64_t channel_id) {
  std::lock_guard lock(mutex_);
  ++generation_;
  slow_modes_.erase(channel_id);
}

AppResult<std::optional<std::string>> get_server_setting_cached(Database& db, std::string_view key) {
  HotValues& hot = db.hot_values();
  if (auto known = hot.setting(key)) return std::move(*known);
  // Read before the query, so a change committed while the query runs makes the fill below a
  // no-op.
  const std::uint64_t generation = hot.generation();
  auto stored = get_server_setting(db, key);
  // Only a successful read is kept; an error goes back uncached and the next call queries again.
  if (stored) hot.fill_setting(generation, key, *stored);
  return stored;
}

AppResult<std::uint32_t> get_slow_mode_cached(Database& db, std::int64_t channel_id) {
  HotValues& hot = db.hot_values();
  if (auto known = hot.slow_mode(channel_id)) return *known;
  const std::uint64_t generation = hot.generation();
  return db.with_connection([&](Connection& connection) -> AppResult<std::uint32_t> {
    auto stmt = connection.prepare("SELECT slow_mode_delay FROM channels WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(channel_id);
    auto row = stmt->fetch_optional([](const Statement& r) -> std::optional<std::int64_t> {
      return r.is_null(0) ? std::nullopt : std::optional<std::int64_t>(r.get_int64(0));
    });
    if (!row) return Err(std::move(row).error());
    if (!*row) return 0u;  // no such channel: not kept
    const std::optional<std::int64_t> value = **row;
    std::uint32_t delay = 0;
    // A NULL, negative or over-range delay reads as 0 and is cached as 0; for example -5 gives 0.
    if (value && *value >= 0 && *value <= std::numeric_limits<std::uint32_t>::max())
      delay = static_cast<std::uint32_t>(*value);
    hot.fill_slow_mode(generation, channel_id, delay);
    return delay;
  });
}

AppResult<std::uint32_t> get_longest_slow_mode(Database& db) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::uint32_t> {
    auto stmt = connection.prepare("SELECT MAX(slow_mode_delay) FROM channels");
    if (!stmt) return Err(std::move(stmt).error());
    auto row = stmt->fetch_optional([](const Statement& r) { return r.get_optional_int64(0); });
    if (!row) return Err(std::move(row).error());
    // MAX over an empty table is NULL, which gives 0 here.
    const std::int64_t longest = (*row && **row) ? ***row : 0;
    // Clamped into the uint32 range: -3 gives 0, and 5000000000 gives 4294967295.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(longest, 0, std::numeric_limits<std::uint32_t>::max()));
  });
}

}  // namespace qm::db
