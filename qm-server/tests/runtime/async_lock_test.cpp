/*
 * Checks the async mutex, semaphore and reader-writer lock in two ways. The threaded tests let
 * coroutines suspend inside the guarded section with test::yield and use atomic counters to catch
 * any overlap. The single-thread tests step an io_context with poll() to see exactly when a waiter
 * gets in. To cancel a pending lock wait, a test races it with the || operator against a queue's
 * wait_ready and then sends an item to end the race.
 */
#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "qm-server/tests/support/coro_test_support.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/bounded_queue.hpp"

namespace qm::runtime {
namespace {

using boost::asio::awaitable;
using test::ThreadedContext;

TEST(AsyncMutex, SerialisesCriticalSectionsThatSuspendAcrossThreads) {
  constexpr int kTasks = 8;
  // Static, so the coroutine lambdas below can name it with no capture.
  static constexpr int kRounds = 300;
  ThreadedContext context;
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  int counter = 0;  // guarded by `mutex` only
  for (int t = 0; t < kTasks; ++t) {
    // The lambda takes its state as parameters rather than captures: the lambda object is a
    // temporary that dies after this call, while parameters are kept in the coroutine frame.
    context.spawn([](AsyncMutex& mutex, std::atomic<int>& inside, int& counter) -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        // On entry the count must be 0; any other value means a second task got past lock() while
        // the guard was held.
        EXPECT_EQ(inside.fetch_add(1), 0);
        // Read, yield, then write back: if another task got in during the yield, an increment
        // would be lost and the final count would fall short.
        const int seen = counter;
        co_await test::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }(mutex, inside, counter));
  }
  context.run();
  // 8 tasks times 300 rounds gives 2400.
  EXPECT_EQ(counter, kTasks * kRounds);
  // Every guard has been destroyed by now, so the lock must be free.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, WaiterCancelledInARaceDoesNotKeepTheLock) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  AsyncMutex mutex;
  auto [tx, rx] = make_bounded_queue<int>(1);
  // The lock is held here, so the lock() below has to wait.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  std::optional<std::size_t> winner;
  boost::asio::co_spawn(
      io,
      [](AsyncMutex& mutex, QueueReceiver<int>& rx, std::optional<std::size_t>& winner)
          -> awaitable<void> {
        // || completes with whichever wait finishes first and cancels the other; index 0 is the
        // lock and index 1 is the queue.
        auto result = co_await (mutex.lock() || rx.wait_ready());
        winner = result.index();
      }(mutex, rx, winner),
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(winner.has_value());
  // The item lets rx.wait_ready win the race, which cancels the pending lock wait.
  ASSERT_EQ(tx.try_send(1), TrySendStatus::Sent);
  io.poll();
  EXPECT_EQ(winner, 1u);
  // Releasing the held lock must not hand it to the cancelled waiter; the successful try_lock
  // shows that it did not.
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncSemaphore, NeverMoreHoldersThanPermits) {
  constexpr int kTasks = 12;
  static constexpr int kRounds = 100;
  ThreadedContext context;
  AsyncSemaphore semaphore(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) {
    context.spawn([](AsyncSemaphore& semaphore, std::atomic<int>& inside, std::atomic<int>& most,
                     std::atomic<int>& done) -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto permit = co_await semaphore.acquire();
        const int now = inside.fetch_add(1) + 1;
        // Raises `most` to `now` if it is larger; on failure compare_exchange_weak reloads `seen`,
        // so the loop ends once `most` is at least `now`.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await test::yield();
        inside.fetch_sub(1);
        done.fetch_add(1);
      }
    }(semaphore, inside, most, done));
  }
  context.run();
  EXPECT_EQ(done.load(), kTasks * kRounds);
  // With 3 permits, no more than 3 tasks may be inside at once.
  EXPECT_LE(most.load(), 3);
  // Every permit is returned once all guards are gone.
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncRwLock, ReadersShareAndAWriterExcludesEveryone) {
  AsyncRwLock lock;
  auto r1 = lock.try_lock_shared();
  auto r2 = lock.try_lock_shared();
  EXPECT_TRUE(r1 && r2);
  // A writer is refused while any reader holds the lock.
  EXPECT_FALSE(lock.try_lock());
  r1.reset();
  r2.reset();
  auto w = lock.try_lock();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
}

// A writer waiting behind readers holds back new readers, and gets the lock
// when the readers it waits for are done.
TEST(AsyncRwLock, WaitingWriterGoesBeforeLaterReaders) {
  boost::asio::io_context io;
  AsyncRwLock lock;
  auto reader = lock.try_lock_shared();
  std::optional<AsyncRwLock::WriteGuard> writer;
  boost::asio::co_spawn(
      io,
      [](AsyncRwLock& lock, std::optional<AsyncRwLock::WriteGuard>& writer) -> awaitable<void> {
        writer.emplace(co_await lock.lock());
      }(lock, writer),
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(writer.has_value());
  // Only a reader holds the lock, yet a new reader is refused because a writer is queued.
  EXPECT_FALSE(lock.try_lock_shared());
  reader.reset();
  io.poll();
  ASSERT_TRUE(writer.has_value());
  writer.reset();
  EXPECT_TRUE(lock.try_lock_shared());
}

TEST(AsyncRwLock, CancelledWaitingWriterLetsHeldBackReadersIn) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  AsyncRwLock lock;
  auto [tx, rx] = make_bounded_queue<int>(1);
  auto reader = lock.try_lock_shared();
  bool later_reader_in = false;
  boost::asio::co_spawn(
      io,
      [](AsyncRwLock& lock, QueueReceiver<int>& rx) -> awaitable<void> {
        auto result = co_await (lock.lock() || rx.wait_ready());
        // The queue must win; the cancelled writer must not have taken the lock.
        EXPECT_EQ(result.index(), 1u);
      }(lock, rx),
      boost::asio::detached);
  io.poll();
  boost::asio::co_spawn(
      io,
      [](AsyncRwLock& lock, bool& in) -> awaitable<void> {
        auto guard = co_await lock.lock_shared();
        in = true;
      }(lock, later_reader_in),
      boost::asio::detached);
  io.poll();
  // The later reader is held back behind the waiting writer until that writer is cancelled.
  EXPECT_FALSE(later_reader_in);
  ASSERT_EQ(tx.try_send(1), TrySendStatus::Sent);
  io.poll();
  EXPECT_TRUE(later_reader_in);
}

TEST(AsyncRwLock, NeverLetsAWriterOverlapAnyoneUnderConcurrency) {
  constexpr int kTasks = 8;
  static constexpr int kRounds = 200;
  ThreadedContext context;
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  int value = 0;  // written only under the write lock
  for (int t = 0; t < kTasks; ++t) {
    context.spawn([](AsyncRwLock& lock, std::atomic<int>& readers, std::atomic<int>& writers,
                     int& value, bool writes) -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // Even-numbered tasks write on every fourth round.
        if (writes && i % 4 == 0) {
          auto guard = co_await lock.lock();
          EXPECT_EQ(writers.fetch_add(1), 0);
          EXPECT_EQ(readers.load(), 0);
          const int seen = value;
          co_await test::yield();
          value = seen + 1;
          writers.fetch_sub(1);
        } else {
          auto guard = co_await lock.lock_shared();
          readers.fetch_add(1);
          EXPECT_EQ(writers.load(), 0);
          co_await test::yield();
          readers.fetch_sub(1);
        }
      }
    }(lock, readers, writers, value, t % 2 == 0));
  }
  context.run();
  // 4 writing tasks times 50 writes each gives 200.
  EXPECT_EQ(value, (kTasks / 2) * (kRounds / 4));
}

}  // namespace
}  // namespace qm::runtime
