#pragma once

// When each user's last message passed each channel's slow mode.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/sharded_map.hpp"

namespace qm::session {

struct UserChannel {
  std::int64_t user_id = 0;
  std::int64_t channel_id = 0;
  friend bool operator==(const UserChannel&, const UserChannel&) = default;
};
struct UserChannelHash {
  std::size_t operator()(const UserChannel& key) const noexcept {
    const auto user = static_cast<std::uint64_t>(key.user_id);
    const auto channel = static_cast<std::uint64_t>(key.channel_id);
    return std::hash<std::uint64_t>{}(user * 0x9e3779b97f4a7c15ULL ^ channel);
  }
};

// Entries are pruned once no slow mode could still refuse on them, so the
// table holds the recently active pairs rather than every pair ever seen.
class SlowModeTimes {
 public:
  static constexpr std::chrono::minutes kPruneInterval{1};

  std::optional<runtime::Instant> last_sent(const UserChannel& key) const { return times_.get(key); }
  void record(const UserChannel& key, runtime::Instant at) { times_.insert_or_assign(key, at); }

  // True for one caller at most once per interval: that caller prunes.
  bool claim_prune(runtime::Instant now) {
    const auto now_ticks = now.time_since_epoch().count();
    auto due = next_prune_.load(std::memory_order_relaxed);
    if (now_ticks < due) return false;
    const auto next = (now + kPruneInterval).time_since_epoch().count();
    return next_prune_.compare_exchange_strong(due, next, std::memory_order_relaxed);
  }
  // Drops the entries at least `age` old.
  void prune(runtime::Instant now, std::chrono::seconds age) {
    times_.remove_all_if([&](const UserChannel&, const runtime::Instant& at) { return now - at >= age; });
  }
  // Drops every entry for which pred(key, instant) holds; returns how many.
  template <class Pred>
  std::size_t remove_all_if(Pred pred) {
    return times_.remove_all_if(std::move(pred));
  }
  bool contains(const UserChannel& key) const { return times_.contains(key); }

  std::size_t size() const { return times_.size(); }

 private:
  runtime::ShardedMap<UserChannel, runtime::Instant, UserChannelHash> times_;
  std::atomic<runtime::Instant::rep> next_prune_{0};
};

}  // namespace qm::session
