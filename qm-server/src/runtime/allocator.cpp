// The allocator settings and the heap trim after waves of closed
// connections.

#include "runtime/allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace qm::runtime {

namespace {
std::atomic<unsigned> connections_freed{0};
std::atomic<unsigned> trims_done{0};
}  // namespace

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void note_connection_freed() { connections_freed.fetch_add(1, std::memory_order_relaxed); }

unsigned heap_trims() { return trims_done.load(std::memory_order_relaxed); }

boost::asio::awaitable<void> trim_heap_after_closes(BlockingPool& pool) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  unsigned trimmed_at = connections_freed.load(std::memory_order_relaxed);
  unsigned seen = trimmed_at;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    const unsigned freed = connections_freed.load(std::memory_order_relaxed);
    const bool wave_over = freed == std::exchange(seen, freed);
    const unsigned since = freed - trimmed_at;
    // Within a long wave, once per kConnectionsPerTrim; the tail of a wave
    // once it has ended, when it is worth a trim.
    if (!heap_trim_due(since, wave_over)) continue;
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
