#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/sharded_map.hpp"

namespace qm::runtime {

// How many checks pass: one cell every `emission_interval`, and up to
// `burst` cells at once after a quiet spell.
struct RateQuota {
  std::chrono::nanoseconds emission_interval;
  std::uint32_t burst;

  static RateQuota per_second(std::uint32_t cells, std::uint32_t burst) {
    return {std::chrono::nanoseconds(std::chrono::seconds(1)) / cells, burst};
  }
  static RateQuota per_minute(std::uint32_t cells, std::uint32_t burst) {
    return {std::chrono::nanoseconds(std::chrono::minutes(1)) / cells, burst};
  }
};

// The generic cell rate algorithm on one theoretical arrival time (TAT).
// A check at t passes when t >= TAT - (burst - 1) * interval and then moves
// TAT to max(TAT, t) + interval; a failed check changes nothing. An unset TAT
// counts as t, so a new key has its whole burst, and a key that has been
// quiet long enough has exactly its burst again.
class Gcra {
 public:
  explicit Gcra(RateQuota quota)
      : interval_(quota.emission_interval),
        tolerance_(quota.emission_interval * (quota.burst == 0 ? 0 : quota.burst - 1)),
        refuse_all_(quota.burst == 0) {}

  bool check(std::optional<Instant>& tat, Instant now) const {
    if (refuse_all_) return false;
    const Instant arrival = tat.value_or(now);
    if (now < arrival - tolerance_) return false;
    tat = std::max(arrival, now) + interval_;
    return true;
  }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds tolerance_;
  bool refuse_all_;
};

// One limit for the whole process.
class RateLimiter {
 public:
  explicit RateLimiter(RateQuota quota, Clock clock = steady_clock())
      : gcra_(quota), clock_(std::move(clock)) {}

  bool check() { return check_at(clock_()); }
  bool check_at(Instant now) {
    std::lock_guard lock(mutex_);
    return gcra_.check(tat_, now);
  }

 private:
  Gcra gcra_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<Instant> tat_;
};

// One limit per key (a user, an address). Each key's state is tested and
// updated in one step under its shard's lock, so concurrent checks of one
// key never pass more than the quota. A key whose allowance is full again
// behaves exactly as a key never seen, so such keys are dropped, at most once
// per `kPruneInterval`, by the check that finds the interval over: callers
// that key by something outsiders choose (addresses) keep only the keys of
// the last minute or so.
template <class Key, class Hash = std::hash<Key>>
class KeyedRateLimiter {
 public:
  static constexpr std::chrono::seconds kPruneInterval{60};

  explicit KeyedRateLimiter(RateQuota quota, Clock clock = steady_clock())
      : gcra_(quota), clock_(std::move(clock)), next_prune_(clock_() + kPruneInterval) {}

  bool check(const Key& key) { return check_at(key, clock_()); }
  bool check_at(const Key& key, Instant now) {
    maybe_prune(now);
    return states_.update(key, [&](std::optional<Instant>& tat) { return gcra_.check(tat, now); });
  }

  // Drops every key whose allowance is full again at `now`; returns how many.
  std::size_t prune(Instant now) {
    return states_.remove_all_if([now](const Key&, const std::optional<Instant>& tat) { return !tat || *tat <= now; });
  }

  std::size_t key_count() const { return states_.size(); }

 private:
  void maybe_prune(Instant now) {
    Instant due = next_prune_.load(std::memory_order_relaxed);
    if (now < due) return;
    // One check claims the pass; the others go on at once.
    if (!next_prune_.compare_exchange_strong(due, now + kPruneInterval, std::memory_order_relaxed)) return;
    prune(now);
  }

  Gcra gcra_;
  Clock clock_;
  std::atomic<Instant> next_prune_;
  ShardedMap<Key, std::optional<Instant>, Hash> states_;
};

}  // namespace qm::runtime
