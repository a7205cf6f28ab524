// The allocator settings and the heap trim after waves of closed
// connections.

#include "runtime/allocator.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/worker_group.hpp"

namespace qm::runtime {

namespace {
std::atomic<unsigned> connections_opened{0};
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
constexpr int kMmapThreshold = 32 * 1024 * 1024;
constexpr int kTrimThreshold = 64 * 1024 * 1024;
// While the blocks taken after a wave are freed: an arena keeps this much of
// free space at its top, as the allocator's default would.
constexpr int kTrimThresholdAfterWave = 128 * 1024;

// The thread cache holds up to 7 blocks (the allocator's default count) of
// each block size from 32 to 1040 bytes, 16 apart; a request of 8 bytes
// less than a block size gets a block of that size.
constexpr std::size_t kSmallestCachedBlock = 32;
constexpr std::size_t kLargestCachedBlock = 1040;
constexpr std::size_t kCachedBlockStep = 16;
constexpr int kCachedPerSize = 7;
constexpr std::size_t kBlocksTakenPerThread =
    ((kLargestCachedBlock - kSmallestCachedBlock) / kCachedBlockStep + 1) * kCachedPerSize;
// Freed on its own, a block of this size or more merges the arena's free
// blocks and trims its top (it must stay below the mmap threshold, so that
// it comes from the arena).
constexpr std::size_t kArenaTrimBlock = 128 * 1024;

// Blocks taken out of the worker threads' caches and arenas, freed by
// release() or, when the trim does not run (the server stops), on
// destruction.
class TakenBlocks {
 public:
  TakenBlocks() = default;
  TakenBlocks(TakenBlocks&& other) noexcept
      : cached_(std::exchange(other.cached_, {})), arena_trims_(std::exchange(other.arena_trims_, {})) {}
  TakenBlocks& operator=(TakenBlocks&&) = delete;
  ~TakenBlocks() {
    free_all(cached_);
    free_all(arena_trims_);
  }

  void reserve(std::size_t threads) {
    cached_.reserve(threads * kBlocksTakenPerThread);
    arena_trims_.reserve(threads);
  }

  // On the thread whose cache is emptied: as long as the cache has a block
  // of the size asked for, malloc hands that out.
  void take_from_this_thread() {
    for (std::size_t size = kSmallestCachedBlock; size <= kLargestCachedBlock; size += kCachedBlockStep)
      for (int i = 0; i < kCachedPerSize; ++i)
        if (void* block = std::malloc(size - 8)) cached_.push_back(block);
    if (void* block = std::malloc(kArenaTrimBlock)) arena_trims_.push_back(block);
  }

  // Any thread but the workers. A thread frees a small block into its own
  // cache first, so the cached blocks are freed by a thread of their own,
  // whose cache goes back to the arenas when it ends. Then the large blocks,
  // with the low threshold, trim each arena's top.
  void release() {
    if (cached_.empty() && arena_trims_.empty()) return;
    try {
      std::thread freeing([this] { free_all(cached_); });
      freeing.join();
    } catch (const std::system_error&) {
      free_all(cached_);  // no thread to spare: the blocks still go back, if to this thread's cache
    }
    ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdAfterWave);
    free_all(arena_trims_);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }

 private:
  static void free_all(std::vector<void*>& blocks) {
    for (void* block : blocks) std::free(block);
    blocks.clear();
  }

  std::vector<void*> cached_;
  std::vector<void*> arena_trims_;
};

// Visits each worker context in turn (or only the task's own, without a
// group) and takes the blocks of that thread.
boost::asio::awaitable<TakenBlocks> take_worker_blocks(const boost::asio::any_io_executor& own) {
  std::vector<boost::asio::any_io_executor> workers;
  if (auto* group = WorkerGroup::find(boost::asio::query(own, boost::asio::execution::context)))
    workers.assign(group->executors().begin(), group->executors().end());
  if (workers.empty()) workers.push_back(own);
  TakenBlocks taken;
  taken.reserve(workers.size());
  for (const auto& worker : workers) {
    auto take = [&taken]() -> boost::asio::awaitable<void> {
      taken.take_from_this_thread();
      co_return;
    };
    auto on_worker = boost::asio::co_spawn(worker, take, boost::asio::use_awaitable);
    co_await std::move(on_worker);
  }
  co_return taken;
}

}  // namespace

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

namespace {
void wake_trim_task_if_asleep() {
  if (trim_task_asleep.load() && trim_task_asleep.exchange(false)) wake_trim_task();
}

}  // namespace

void note_connection_freed() {
  connections_freed.fetch_add(1);
  wake_trim_task_if_asleep();
}

void note_connection_opened() {
  connections_opened.fetch_add(1);
  wake_trim_task_if_asleep();
}

unsigned heap_trims() { return trims_done.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> resident_bytes() {
  // The second of /proc/self/statm's fields, in pages: one small read,
  // cheap enough for once a second.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

boost::asio::awaitable<void> trim_heap_after_closes(BlockingPool& pool) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const TrimTaskRegistration registration(executor, timer);
  unsigned opened_seen = connections_opened.load();
  unsigned closed_seen = connections_freed.load();
  HeapTrimRule rule;
  ResidentTrimRule resident_rule;
  bool idle = true;
  for (;;) {
    if (idle) {
      // No connection open and none opened or closed: no tick meanwhile,
      // so a server without clients does not wake for this once a second.
      trim_task_asleep.store(true);
      const bool nothing_since = connections_opened.load() == opened_seen && connections_freed.load() == closed_seen;
      if (nothing_since || !trim_task_asleep.exchange(false)) {
        // Nothing opened or closed yet, or the thread that did took the
        // flag and posted the wake-up: either way it ends this wait.
        timer.expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code woken;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
      }
      idle = false;
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    const unsigned opened = connections_opened.load();
    const unsigned closed = connections_freed.load();
    const unsigned opened_last_second = opened - std::exchange(opened_seen, opened);
    const unsigned closed_last_second = closed - std::exchange(closed_seen, closed);
    idle = opened == closed && opened_last_second == 0 && closed_last_second == 0;
    const HeapTrimRule::Trim due = rule.tick(closed_last_second, opened_last_second);
    // Within a wave the memory taken is the wave's own, which its end trims.
    std::optional<std::uint64_t> resident;
    if (due == HeapTrimRule::Trim::none && !rule.in_wave()) resident = resident_bytes();
    const bool resident_due = resident && resident_rule.tick(*resident);
    if (due == HeapTrimRule::Trim::none && !resident_due) continue;
    auto taken = std::make_shared<TakenBlocks>();
    if (due == HeapTrimRule::Trim::wave_end || resident_due) {
      auto taking = take_worker_blocks(executor);
      TakenBlocks taken_now = co_await std::move(taking);
      taken = std::make_shared<TakenBlocks>(std::move(taken_now));
    }
    const auto started = std::chrono::steady_clock::now();
    auto trim = [taken] {
      taken->release();
      ::malloc_trim(0);
      trims_done.fetch_add(1, std::memory_order_relaxed);
    };
    try {
      co_await run_blocking(pool, trim);
    } catch (const BlockingPoolShutDown&) {
      co_return;  // the server is stopping
    }
    const std::optional<std::uint64_t> after = resident_bytes();
    if (after) resident_rule.trimmed(*after);
    if (resident_due && after)
      QM_DEBUG(log::kRoot, "Trimmed the heap: {} MB resident before, {} MB after, in {} ms", *resident >> 20,
               *after >> 20,
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                   .count());
  }
}

}  // namespace qm::runtime
