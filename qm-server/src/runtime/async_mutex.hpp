#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter_list.hpp"

namespace qm::runtime {

// A mutex that suspends the coroutine instead of blocking the thread, so it
// can be held across co_await on a multi-threaded io_context. Not recursive.
class AsyncMutex {
 public:
  // Ownership of the lock; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  WaiterList waiters_{mutex_};
};

}  // namespace qm::runtime
