#pragma once

// One writer at a time for a family of writes that would otherwise meet in
// SQLite's busy handler, with the wait bounded by one busy time-out when
// another process holds the database's write lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/app_error.hpp"
#include "db/pool.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {

class WriteQueue {
 public:
  // Waits for its turn and runs f(), which returns an AppResult. When a
  // writer that had the turn while this one waited found the database
  // locked (another process holds the write lock), this one fails at once
  // with that error: waiting out a busy time-out of its own after each one
  // before it would hold a store thread for all of them in turn, and every
  // other operation would queue behind.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F&> {
    const std::uint64_t seen = busy_failures_.load(std::memory_order_acquire);
    // On the store's threads the wait for the turn is part of the wait for a
    // connection, and ends with it.
    std::unique_lock turn(mutex_, std::defer_lock);
    if (auto deadline = runtime::BlockingPool::task_deadline()) {
      if (!turn.try_lock_until(*deadline)) return Err(pool_timed_out_error());
    } else {
      turn.lock();
    }
    if (busy_failures_.load(std::memory_order_relaxed) != seen) return Err(*last_busy_);
    auto result = f();
    if (!result && result.error().code() == AppError::Code::Busy) {
      last_busy_ = result.error();
      busy_failures_.fetch_add(1, std::memory_order_release);
    }
    return result;
  }

 private:
  std::timed_mutex mutex_;
  // Written with the mutex held; read before taking it to know which
  // failures happened while waiting.
  std::atomic<std::uint64_t> busy_failures_{0};
  std::optional<AppError> last_busy_;  // guarded by mutex_
};

}  // namespace qm::db
