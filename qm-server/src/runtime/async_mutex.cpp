#include "runtime/async_mutex.hpp"

#include <functional>

namespace qm::runtime {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

// A woken waiter takes the lock in the synchronous step at the top of the
// loop. It can only fail there when another coroutine took the lock first,
// and that one wakes the next waiter when it unlocks: no wake-up is lost,
// even when the woken coroutine was cancelled meanwhile.
boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    std::function<bool()> unlocked = [this] { return !locked_; };
    co_await waiters_.wait(std::move(unlocked));
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  WaiterList::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  locked_ = false;
  wakeups = waiters_.take_one();
}

}  // namespace qm::runtime
