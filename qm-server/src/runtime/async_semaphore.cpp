#include "runtime/async_semaphore.hpp"

#include <functional>

namespace qm::runtime {

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back();
}

// As with AsyncMutex: a woken waiter takes its permit in the synchronous
// step at the top of the loop, and when another coroutine took it first,
// that one wakes the next waiter when it gives the permit back.
boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (available_ > 0) {
        --available_;
        co_return Permit(this);
      }
    }
    std::function<bool()> free = [this] { return available_ > 0; };
    co_await waiters_.wait(std::move(free));
  }
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void AsyncSemaphore::give_back() {
  WaiterList::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  ++available_;
  wakeups = waiters_.take_one();
}

}  // namespace qm::runtime
