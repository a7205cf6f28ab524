#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "metrics/process_probe.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/clock.hpp"

namespace qm::metrics {

// What the server keeps between metrics requests: open connections, the
// process's CPU and memory figures (refreshed at most every 5 s), the users
// online, and when it started. One per process, shared.
class MetricsCollector {
 public:
  // Sessions open right now, logged in or not; the session task adds and
  // subtracts 1.
  std::atomic<std::uint64_t> connection_count{0};

  MetricsCollector(std::filesystem::path proc_root, runtime::Clock clock);

  // Users logged in on at least one session, by their full user id.
  boost::asio::awaitable<void> mark_user_online(std::int64_t user_id);
  boost::asio::awaitable<void> mark_user_offline(std::int64_t user_id);
  boost::asio::awaitable<std::unordered_set<std::int64_t>> get_online_users();
  // Runs `use` on the users online under the set's shared lock, for a reader
  // that needs a look-up per user rather than a copy (a log-in would copy
  // the whole set). `use` must not wait.
  boost::asio::awaitable<void> read_online_users(
      const std::function<void(const std::unordered_set<std::int64_t>&)>& use);

  // This process's CPU usage in percent (100 = one logical processor), or the
  // machine's when the process cannot be read.
  boost::asio::awaitable<float> get_cpu_usage();
  // This process's resident memory in mebibytes, or the machine's used
  // memory when the process cannot be read.
  boost::asio::awaitable<double> get_memory_usage();
  std::chrono::steady_clock::duration get_uptime() const;

 private:
  bool refresh_due(runtime::Instant now) const;

  runtime::Clock clock_;
  runtime::AsyncMutex system_mutex_;
  ProcessProbe system_;
  runtime::AsyncRwLock online_lock_;
  std::unordered_set<std::int64_t> online_;
  runtime::AsyncMutex refresh_mutex_;
  runtime::Instant last_cpu_refresh_;
  runtime::Instant started_at_;
};

std::shared_ptr<MetricsCollector> create_metrics_collector();

}  // namespace qm::metrics
