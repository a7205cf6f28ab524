#include "runtime/async_rw_lock.hpp"

#include <functional>

namespace qm::runtime {

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_shared();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
}

// Counts a writer as waiting for as long as its coroutine is in lock(),
// however it leaves (locked, cancelled or destroyed). When the last waiting
// writer gives up without the lock, the readers it held back may go.
class AsyncRwLock::WaitingWriter {
 public:
  explicit WaitingWriter(AsyncRwLock& lock) : lock_(lock) {}
  WaitingWriter(const WaitingWriter&) = delete;
  WaitingWriter& operator=(const WaitingWriter&) = delete;
  ~WaitingWriter() {
    WaiterList::Wakeups wakeups;
    std::lock_guard guard(lock_.mutex_);
    --lock_.writers_waiting_;
    if (lock_.readable()) wakeups = lock_.read_waiters_.take_all();
  }

 private:
  AsyncRwLock& lock_;
};

// As with AsyncMutex, a woken coroutine takes the lock in a synchronous step,
// which fails only when somebody else holds it and will wake the next waiter.
boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (readable()) {
        ++readers_;
        co_return ReadGuard(this);
      }
    }
    std::function<bool()> ready = [this] { return readable(); };
    co_await read_waiters_.wait(std::move(ready));
  }
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
  {
    std::lock_guard guard(mutex_);
    if (writable()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
    ++writers_waiting_;
  }
  WaitingWriter waiting(*this);
  for (;;) {
    std::function<bool()> ready = [this] { return writable(); };
    co_await write_waiters_.wait(std::move(ready));
    std::lock_guard guard(mutex_);
    if (writable()) {
      writer_ = true;
      break;
    }
  }
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (!readable()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (!writable()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::unlock_shared() {
  WaiterList::Wakeups wakeups;
  std::lock_guard guard(mutex_);
  if (--readers_ == 0) wakeups = write_waiters_.take_one();
}

void AsyncRwLock::unlock() {
  WaiterList::Wakeups wakeups;
  std::lock_guard guard(mutex_);
  writer_ = false;
  if (writers_waiting_ > 0) {
    wakeups = write_waiters_.take_one();
  } else {
    wakeups = read_waiters_.take_all();
  }
}

}  // namespace qm::runtime
