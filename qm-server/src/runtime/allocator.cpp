// The allocator settings and the heap trim after waves of closed
// connections.

#include "runtime/allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace qm::runtime {

namespace {
std::atomic<unsigned> connections_freed{0};
std::atomic<unsigned> trims_done{0};

// The trim task sleeps without a timer while nothing was freed; the first
// connection freed after that wakes it. `asleep` is taken by exactly one
// side: the task when it sees a free itself, or the freeing thread, which
// then posts the wake-up to the task's executor.
std::atomic<bool> trim_task_asleep{false};
struct TrimTaskWaker {
  std::mutex mutex;
  boost::asio::any_io_executor executor;
  boost::asio::steady_timer* timer = nullptr;  // the sleeping task's, while it lives
};
TrimTaskWaker& trim_task_waker() {
  static TrimTaskWaker waker;
  return waker;
}

void wake_trim_task() {
  auto& waker = trim_task_waker();
  std::lock_guard lock(waker.mutex);
  if (waker.timer == nullptr) return;
  // The task's context runs on one thread, so the timer is touched only
  // there; the handler looks the timer up again in case the task is gone.
  boost::asio::post(waker.executor, [] {
    auto& w = trim_task_waker();
    std::lock_guard inner(w.mutex);
    if (w.timer != nullptr) w.timer->cancel();
  });
}

// Registers the task's timer for wake-ups for as long as the task's frame
// lives (the context may destroy the frame without resuming it).
class TrimTaskRegistration {
 public:
  TrimTaskRegistration(const boost::asio::any_io_executor& executor, boost::asio::steady_timer& timer) {
    auto& waker = trim_task_waker();
    std::lock_guard lock(waker.mutex);
    waker.executor = executor;
    waker.timer = &timer;
  }
  ~TrimTaskRegistration() {
    auto& waker = trim_task_waker();
    std::lock_guard lock(waker.mutex);
    waker.timer = nullptr;
    waker.executor = {};
    trim_task_asleep.store(false);
  }
  TrimTaskRegistration(const TrimTaskRegistration&) = delete;
  TrimTaskRegistration& operator=(const TrimTaskRegistration&) = delete;
};
}  // namespace

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void note_connection_freed() {
  connections_freed.fetch_add(1);
  if (trim_task_asleep.load() && trim_task_asleep.exchange(false)) wake_trim_task();
}

void note_large_buffer_freed() { note_connection_freed(); }

unsigned heap_trims() { return trims_done.load(std::memory_order_relaxed); }

boost::asio::awaitable<void> trim_heap_after_closes(BlockingPool& pool) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const TrimTaskRegistration registration(executor, timer);
  unsigned trimmed_at = connections_freed.load();
  unsigned seen = trimmed_at;
  bool idle = true;
  for (;;) {
    if (idle) {
      // Nothing to do until a connection is freed: no tick meanwhile, so an
      // idle server does not wake for this once a second.
      trim_task_asleep.store(true);
      if (connections_freed.load() == seen || !trim_task_asleep.exchange(false)) {
        // Nothing freed yet, or a freeing thread took the flag and posted
        // the wake-up: either way it ends this wait.
        timer.expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code woken;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
      }
      idle = false;
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    const unsigned freed = connections_freed.load();
    const bool wave_over = freed == std::exchange(seen, freed);
    const unsigned since = freed - trimmed_at;
    // Within a long wave, once per kConnectionsPerTrim; the tail of a wave
    // once it has ended, when it is worth a trim.
    if (!heap_trim_due(since, wave_over)) {
      idle = wave_over;
      continue;
    }
    trimmed_at = freed;
    auto trim = [] {
      ::malloc_trim(0);
      trims_done.fetch_add(1, std::memory_order_relaxed);
    };
    try {
      co_await run_blocking(pool, trim);
    } catch (const BlockingPoolShutDown&) {
      co_return;  // the server is stopping
    }
  }
}

}  // namespace qm::runtime
