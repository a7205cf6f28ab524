#pragma once

// A counting semaphore for coroutines: at most `count` holders at once, the
// others suspended (not blocking a thread) until a permit is given back.

#include <cstddef>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter_list.hpp"

namespace qm::runtime {

class AsyncSemaphore {
 public:
  // One permit; given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  explicit AsyncSemaphore(std::size_t count) : available_(count) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<Permit> acquire();

  std::size_t available() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  WaiterList waiters_{mutex_};
};

}  // namespace qm::runtime
