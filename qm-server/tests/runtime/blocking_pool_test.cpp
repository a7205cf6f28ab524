#include <gtest/gtest.h>

#include <atomic>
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
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(BlockingPool, RunsOnThePoolAndResumesOnTheCallersThread) {
  BlockingPool pool(2, "test");
  run_coroutine([&]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto [ran_on, value] = co_await run_blocking(pool, [] {
      return std::pair(std::this_thread::get_id(), std::make_unique<int>(42));
    });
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
    EXPECT_THROW(co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_THROW(co_await run_blocking(pool, [] { throw std::logic_error("void"); }), std::logic_error);
  });
}

TEST(BlockingPool, AfterShutdownAwaitersGetAnErrorAndPostsAreRefused) {
  BlockingPool pool(1);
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
    BlockingPool pool(1);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }));
    }
  }
  ASSERT_EQ(order.size(), 50u);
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
          sum += co_await run_blocking(pool, [i] { return i; });
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(sum, 5050);
}

}  // namespace
}  // namespace qm::runtime
