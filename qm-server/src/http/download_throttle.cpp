/*
 * Implements a byte-rate GCRA over one atomic theoretical arrival time, plus the cached throttle
 * in the HTTP state that follows max_download_speed_kbps. Concurrent downloads call admit for each
 * chunk, and it moves the arrival time forward by compare-and-swap. wait_spread staggers refused
 * callers using the count that Waiting keeps. get_download_limiter tries a non-blocking shared
 * lock, then an awaited one. Only when the cached value is kThrottleRecheck old does it read the
 * store, holding no lock, and then update the throttle under the exclusive lock.
 */
#include "http/download_throttle.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "db/run.hpp"
#include "db/settings.hpp"
#include "http/http_state.hpp"

namespace qm::http {

namespace {

std::int64_t to_nanos(runtime::Instant at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

runtime::Instant from_nanos(std::int64_t nanos) {
  return runtime::Instant(std::chrono::duration_cast<runtime::Instant::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace

ByteRateLimiter::ByteRateLimiter(std::uint32_t kbps) {
  constexpr std::uint64_t kMaxRate = std::numeric_limits<std::uint32_t>::max();
  // Example: kbps 1 gives 1024 bytes/s; kbps 0 is raised to 1; from kbps 4,194,304 up, N is
  // clamped to 4,294,967,295.
  rate_ = std::min<std::uint64_t>(std::max<std::uint64_t>(kbps, 1) * 1024, kMaxRate);
  // Example: N 1024 gives T 976,562 ns. T becomes 0 once N passes 1e9, and admit treats that as no
  // limit.
  interval_ = static_cast<std::int64_t>(1'000'000'000 / rate_);
  // Example: 976,562 * 1024 = 999,999,488 ns, a burst of just under one second.
  tolerance_ = interval_ * static_cast<std::int64_t>(rate_);
}

std::uint64_t ByteRateLimiter::largest_chunk() const noexcept { return std::min<std::uint64_t>(rate_, 4096); }

ByteRateLimiter::Decision ByteRateLimiter::admit(std::uint64_t n, runtime::Instant now) {
  if (interval_ == 0) return {true, std::nullopt};
  // n > N: more than the whole burst, never admitted.
  if (n > rate_) return {false, std::nullopt};
  const std::int64_t t = to_nanos(now);
  const std::int64_t cost = interval_ * static_cast<std::int64_t>(n);
  std::int64_t tat = tat_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t arrival = tat == kUnset ? t : tat;
    // On a new limiter the arrival is now, so allowed_at is now + (n-1)T - N*T, which is before
    // now for any n <= N: the whole burst is available.
    const std::int64_t allowed_at = arrival + (cost - interval_) - tolerance_;
    if (t < allowed_at) return {false, from_nanos(allowed_at)};
    // The arrival time is never left behind now, so idle time cannot bank more than one burst.
    const std::int64_t next = std::max(arrival, t) + cost;
    // When the race is lost, compare_exchange_weak reloads tat and the check repeats with the
    // newer value; a spurious failure just loops.
    if (tat_.compare_exchange_weak(tat, next, std::memory_order_relaxed)) return {true, std::nullopt};
  }
}

std::chrono::nanoseconds ByteRateLimiter::wait_spread(std::uint64_t n) const {
  const std::uint64_t waiting = waiting_.load(std::memory_order_relaxed);
  if (waiting == 0 || interval_ == 0) return std::chrono::nanoseconds(0);
  const std::uint64_t window =
      std::min<std::uint64_t>(waiting * n * static_cast<std::uint64_t>(interval_), 1'000'000'000);
  // One generator per thread, seeded once, so callers share no generator state.
  thread_local std::minstd_rand spread(std::random_device{}());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(spread() % (window + 1)));
}

DownloadThrottle create_download_throttle(std::uint32_t kbps, runtime::Instant now) {
  DownloadThrottle throttle;
  throttle.checked_at = now;
  throttle.kbps = kbps;
  // kbps 0 leaves the limiter null, which means no limit.
  if (kbps != 0) throttle.limiter = std::make_shared<ByteRateLimiter>(kbps);
  return throttle;
}

std::uint32_t parse_download_limit_kbps(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  const auto number = db::parse_setting_unsigned(*stored);
  // Values above 2^32 - 1 fall back to 0, no limit, and are not clamped.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::shared_ptr<ByteRateLimiter>> recent_download_limiter(HttpState& state) {
  // Fails instead of waiting when the shared lock cannot be taken at once; the caller then takes
  // the awaited path.
  auto read = state.download_throttle_lock.try_lock_shared();
  if (!read) return std::nullopt;
  const auto elapsed = std::chrono::steady_clock::now() - state.download_throttle.checked_at;
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kThrottleRecheck) return std::nullopt;
  return state.download_throttle.limiter;
}

net::Task<std::shared_ptr<ByteRateLimiter>> get_download_limiter(std::shared_ptr<HttpState> state) {
  // Fast path: a fresh cached limiter comes back without suspending.
  if (auto recent = recent_download_limiter(*state)) co_return std::move(*recent);
  {
    auto read = co_await state->download_throttle_lock.lock_shared();
    const auto elapsed = std::chrono::steady_clock::now() - state->download_throttle.checked_at;
    // Checked again under the awaited lock, since another download may have refreshed the throttle
    // meanwhile.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kThrottleRecheck) {
      co_return state->download_throttle.limiter;
    }
  }
  // No lock is held while the store is read; a failed read is no limit.
  auto job = [](db::Database& d) { return db::get_server_setting(d, "max_download_speed_kbps"); };
  auto stored = co_await db::run(state->db, std::move(job));
  const std::uint32_t kbps = stored ? parse_download_limit_kbps(*stored) : 0;

  auto write = co_await state->download_throttle_lock.lock();
  const auto now = std::chrono::steady_clock::now();
  // An unchanged setting keeps the same limiter object, so downloads keep sharing one arrival
  // time. A change builds a fresh limiter with its full burst, while running downloads keep the
  // old one.
  if (kbps == state->download_throttle.kbps) {
    state->download_throttle.checked_at = now;
  } else {
    state->download_throttle = create_download_throttle(kbps, now);
  }
  co_return state->download_throttle.limiter;
}

}  // namespace qm::http
