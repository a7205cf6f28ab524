#include "metrics/metrics_collector.hpp"

#include <algorithm>
#include <utility>

namespace qm::metrics {

namespace {

constexpr auto kRefreshInterval = std::chrono::seconds(5);
constexpr double kBytesToMebibytes = 9.5367431640625e-7;

}  // namespace

// The probe is filled twice at creation so that the process's CPU figure
// has a first measuring interval.
MetricsCollector::MetricsCollector(std::filesystem::path proc_root, runtime::Clock clock)
    : clock_(std::move(clock)), system_(std::move(proc_root)) {
  for (int round = 0; round < 2; ++round) {
    system_.refresh_memory();
    system_.refresh_processors();
    system_.refresh_process();
  }
  started_at_ = clock_();
  last_cpu_refresh_ = clock_();
}

boost::asio::awaitable<void> MetricsCollector::mark_user_online(std::int64_t user_id) {
  auto guard = co_await online_lock_.lock();
  online_.insert(user_id);
}

boost::asio::awaitable<void> MetricsCollector::mark_user_offline(std::int64_t user_id) {
  auto guard = co_await online_lock_.lock();
  online_.erase(user_id);
}

boost::asio::awaitable<std::unordered_set<std::int64_t>> MetricsCollector::get_online_users() {
  auto guard = co_await online_lock_.lock_shared();
  co_return online_;
}

boost::asio::awaitable<void> MetricsCollector::read_online_users(
    const std::function<void(const std::unordered_set<std::int64_t>&)>& use) {
  auto guard = co_await online_lock_.lock_shared();
  use(online_);
}

// Strictly more than 5 s: at exactly 5 s the figures are not refreshed.
bool MetricsCollector::refresh_due(runtime::Instant now) const {
  return now - last_cpu_refresh_ > kRefreshInterval;
}

// Both figures share one refresh instant, and the CPU figure is taken first
// in a gathering, so the memory step that follows finds the probe fresh;
// the process refresh has updated the process's memory all the same.
boost::asio::awaitable<float> MetricsCollector::get_cpu_usage() {
  auto system = co_await system_mutex_.lock();
  auto refresh = co_await refresh_mutex_.lock();
  if (const auto now = clock_(); refresh_due(now)) {
    system_.refresh_processors();
    system_.refresh_process();
    last_cpu_refresh_ = now;
  }
  const auto& own = system_.own_process();
  co_return own ? own->cpu_usage : system_.global_cpu_usage();
}

boost::asio::awaitable<double> MetricsCollector::get_memory_usage() {
  auto system = co_await system_mutex_.lock();
  auto refresh = co_await refresh_mutex_.lock();
  if (const auto now = clock_(); refresh_due(now)) {
    system_.refresh_memory();
    system_.refresh_process();
    last_cpu_refresh_ = now;
  }
  const auto& own = system_.own_process();
  const std::uint64_t bytes =
      own ? own->resident_bytes
          : system_.total_memory() - std::min(system_.total_memory(), system_.available_memory());
  co_return static_cast<double>(bytes) * kBytesToMebibytes;
}

std::chrono::steady_clock::duration MetricsCollector::get_uptime() const {
  return clock_() - started_at_;
}

std::shared_ptr<MetricsCollector> create_metrics_collector() {
  return std::make_shared<MetricsCollector>("/proc", runtime::steady_clock());
}

}  // namespace qm::metrics
