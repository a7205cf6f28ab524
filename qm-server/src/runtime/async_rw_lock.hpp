/*
 * Read and write guards release the lock when destroyed or on unlock(), through the private
 * unlock_shared() or unlock(). A moved-from guard holds null, so each lock taken is released once.
 * The counters are read and changed only under mutex_, which both waiter lists share.
 */
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter_list.hpp"

namespace qm::runtime {

// A read-write lock for coroutines: many readers or one writer. A waiting
// writer holds back new readers, so a steady stream of readers cannot starve
// it.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> lock_shared();
  boost::asio::awaitable<WriteGuard> lock();
  std::optional<ReadGuard> try_lock_shared();
  std::optional<WriteGuard> try_lock();

 private:
  class WaitingWriter;
  void unlock_shared();
  void unlock();
  // Any waiting writer blocks new readers: with readers_ 3 and writers_waiting_ 1, no reader
  // enters, yet the three already in go on.
  bool readable() const { return !writer_ && writers_waiting_ == 0; }
  bool writable() const { return !writer_ && readers_ == 0; }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Counts writers suspended in lock(). A WaitingWriter lowers it however that wait ends, and
  // wakes held-back readers if the lock is then readable.
  std::size_t writers_waiting_ = 0;
  WaiterList read_waiters_{mutex_};
  WaiterList write_waiters_{mutex_};
};

}  // namespace qm::runtime
