#pragma once

// The server-wide limit on file download bandwidth: a byte-rate GCRA shared
// by every running download, the throttle that the HTTP state holds and
// rebuilds when the setting `max_download_speed_kbps` changes, and the
// lookup each download makes once before its body starts.
//
// Budget per admitted chunk: one atomic load and one compare-and-swap, no
// lock and no allocation. Per download start: the throttle's read lock,
// once; the setting is read from the store at most about every 5 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/http_message.hpp"
#include "runtime/clock.hpp"

namespace qm::http {

struct HttpState;

// The generic cell rate algorithm with bytes as cells and no keys: one
// theoretical arrival time for the whole server, updated lock-free.
class ByteRateLimiter {
 public:
  // `kbps` KiB per second, 1 or more: N = kbps * 1024 bytes per second
  // (saturating at 2^32 - 1), T = floor(1e9 / N) ns per byte, a burst of N
  // bytes (tolerance T * N). A new limiter has its whole burst.
  explicit ByteRateLimiter(std::uint32_t kbps);

  struct Decision {
    bool admitted = false;
    // When refused: the earliest instant at which the same request passes;
    // none when it never can (more than the burst at once).
    std::optional<runtime::Instant> retry_at;
  };

  // Admits n bytes (n >= 1) at `now`, or says when to ask again.
  Decision admit(std::uint64_t n, runtime::Instant now);

  // Counts a body as waiting for its next admission while it lives.
  class Waiting {
   public:
    explicit Waiting(ByteRateLimiter& limiter) : limiter_(limiter) { limiter_.waiting_.fetch_add(1); }
    ~Waiting() { limiter_.waiting_.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    ByteRateLimiter& limiter_;
  };
  // How much later than its earliest admission a refused request of n bytes
  // should ask again: a random share of the time the bodies already waiting
  // need for such requests, at most one second, so that they take turns
  // instead of all waking for each admission.
  std::chrono::nanoseconds wait_spread(std::uint64_t n) const;

  std::uint64_t bytes_per_second() const noexcept { return rate_; }
  std::chrono::nanoseconds emission_interval() const noexcept { return std::chrono::nanoseconds(interval_); }
  // The largest chunk that can ever be admitted whole: the burst, and never
  // more than a 4096-byte chunk.
  std::uint64_t largest_chunk() const noexcept;

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;

  std::uint64_t rate_;          // N, bytes per second
  std::int64_t interval_;       // T, nanoseconds per byte
  std::int64_t tolerance_;      // tau = T * N
  // TAT in nanoseconds of the steady clock's epoch; kUnset when new.
  std::atomic<std::int64_t> tat_{kUnset};
  std::atomic<std::uint32_t> waiting_{0};
};

// What the HTTP state holds: the limiter downloads take (none without a
// limit) and the setting value it was built from.
struct DownloadThrottle {
  runtime::Instant checked_at;  // when the setting was last read
  std::shared_ptr<ByteRateLimiter> limiter;
  std::uint32_t kbps = 0;  // KiB per second; 0 is no limit
};

DownloadThrottle create_download_throttle(std::uint32_t kbps, runtime::Instant now);

// The stored text of `max_download_speed_kbps` as a limit: an optional "+",
// then decimal digits only, at most 2^32 - 1. A missing setting or any other
// text is 0, no limit.
std::uint32_t parse_download_limit_kbps(const std::optional<std::string>& stored);

// How often the setting is read again at most.
inline constexpr std::chrono::seconds kThrottleRecheck{5};

// The limiter without waiting: when the setting was looked at less than
// 5 s ago and no change of the throttle is under way. Nothing otherwise;
// get_download_limiter then finds it. Costs one uncontended lock, so that a
// download without a limit pays next to nothing for the throttle.
std::optional<std::shared_ptr<ByteRateLimiter>> recent_download_limiter(HttpState& state);

// The limiter the calling download must use for its whole body, after
// following a change of the setting when the last look is 5 s or more old.
// A failed read of the setting counts as no limit. Never fails.
net::Task<std::shared_ptr<ByteRateLimiter>> get_download_limiter(std::shared_ptr<HttpState> state);

}  // namespace qm::http
