/*
 * Checks BlockingPool and run_blocking. Work runs on the pool's threads, and its result or
 * exception comes back to the awaiting coroutine on the caller's thread. After shutdown, post
 * returns false and awaiters get BlockingPoolShutDown. Destroying the pool is expected to run the
 * tasks still queued. The last two tests post from several threads at once to check that tasks
 * posted as threads go idle are neither stalled nor lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/blocking_pool.hpp"

namespace qm::runtime {
namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a one-thread io_context until it ends.
template <class Body>
void run_coroutine(Body body) {
  asio::io_context io;
  std::exception_ptr failure;
  // The completion handler stores any exception that escapes the coroutine, and it is rethrown on
  // the test thread once run() returns.
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(BlockingPool, RunsOnThePoolAndResumesOnTheCallersThread) {
  BlockingPool pool(2, "test");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    // The result holds a unique_ptr, so a move-only value has to come back through the await.
    auto [ran_on, value] = co_await run_blocking(pool, [] {
      return std::pair(std::this_thread::get_id(), std::make_unique<int>(42));
    });
    // The work ran on a pool thread, and the coroutine resumed on the thread that awaited it.
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(*value, 42);

    bool ran = false;
    co_await run_blocking(pool, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
}

TEST(BlockingPool, ExceptionsReachTheAwaitingCoroutine) {
  BlockingPool pool(1);
  run_coroutine([&]() -> asio::awaitable<void> {
    // Covers both a task that returns a value and a void task.
    EXPECT_THROW(co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_THROW(co_await run_blocking(pool, [] { throw std::logic_error("void"); }), std::logic_error);
  });
}

TEST(BlockingPool, AfterShutdownAwaitersGetAnErrorAndPostsAreRefused) {
  BlockingPool pool(1);
  // Once the pool is shut down, post returns false and run_blocking throws instead of waiting.
  pool.shutdown();
  EXPECT_FALSE(pool.post([] {}));
  run_coroutine([&]() -> asio::awaitable<void> {
    EXPECT_THROW(co_await run_blocking(pool, [] { return 1; }), BlockingPoolShutDown);
  });
}

TEST(BlockingPool, QueuedTasksStartInOrderAndFinishBeforeShutdownReturns) {
  std::mutex mutex;
  std::vector<int> order;
  {
    // The pool lives only in this scope; the checks after the brace expect all 50 tasks to have
    // run by the time it is destroyed.
    BlockingPool pool(1);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }));
    }
  }
  ASSERT_EQ(order.size(), 50u);
  // With a single thread, tasks run in the order they were posted.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(BlockingPool, ManyCoroutinesShareTheThreads) {
  BlockingPool pool(4);
  asio::io_context io;
  std::atomic<int> sum{0};
  for (int i = 1; i <= 100; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The sum of 1 through 100 is 5050.
          sum += co_await run_blocking(pool, [i] { return i; });
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(sum, 5050);
}

// A burst posted while every thread sleeps reaches them all: each task
// waits for the others to start, so a thread left asleep stalls the burst.
// Repeated so that the threads are asleep, polling or just done in turn;
// posters on several threads race the wake-ups.
TEST(BlockingPool, BurstsWakeEverySleepingThread) {
  constexpr int kThreads = 4;
  BlockingPool pool(kThreads, "burst");
  for (int round = 0; round < 100; ++round) {
    // Every 25th round pauses for 2 ms, so that some rounds start with the threads idle.
    if (round % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    auto task = [&] {
      started.fetch_add(1);
      // The deadline stops a thread that never gets a task from hanging the test; the assert below
      // then fails.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (started.load() < kThreads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      done.fetch_add(1);
    };
    std::vector<std::thread> posters;
    // Four poster threads each post one task, racing one another.
    for (int i = 0; i < kThreads; ++i) posters.emplace_back([&] { ASSERT_TRUE(pool.post(task)); });
    for (auto& poster : posters) poster.join();
    while (done.load() < kThreads) std::this_thread::yield();
    ASSERT_EQ(started.load(), kThreads) << "round " << round;
  }
}

// Many posters and short tasks: every task runs once, none is lost between
// a thread going idle and a post.
TEST(BlockingPool, ShortTasksFromManyPostersAllRun) {
  BlockingPool pool(3, "short");
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < 5'000; ++i) {
        ASSERT_TRUE(pool.post([&] { ran.fetch_add(1); }));
        // Short pauses let the threads run out of work between posts.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& poster : posters) poster.join();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // 4 posters times 5,000 tasks gives 20,000; the test waits up to 30 seconds for them.
  while (ran.load() < 20'000 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), 20'000);
}

}  // namespace
}  // namespace qm::runtime
