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
    std::lock_guard turn(mutex_);
    if (busy_failures_.load(std::memory_order_relaxed) != seen) return Err(*last_busy_);
    auto result = f();
    if (!result && result.error().code() == AppError::Code::Busy) {
      last_busy_ = result.error();
      busy_failures_.fetch_add(1, std::memory_order_release);
    }
    return result;
  }

 private:
  std::mutex mutex_;
  // Written with the mutex held; read before taking it to know which
  // failures happened while waiting.
  std::atomic<std::uint64_t> busy_failures_{0};
  std::optional<AppError> last_busy_;  // guarded by mutex_
};

}  // namespace qm::db
