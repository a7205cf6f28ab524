// The heap trim after a wave of closed connections: a wave trims once, a
// trickle below it does not.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/allocator.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/spawn.hpp"
#include "runtime/worker_group.hpp"

namespace qm::runtime {
namespace {

TEST(HeapTrim, TheRuleTrimsWithinALongWaveAndAfterAWorthwhileTail) {
  struct Case {
    unsigned since;
    bool wave_over;
    bool trimmed_in_wave;
    bool due;
  };
  const Case cases[] = {
      {0, true, false, false},
      {kConnectionsPerTrim / 10 - 1, true, false, false},   // a trickle, then quiet
      {kConnectionsPerTrim / 10, true, false, true},        // a wave's tail, ended
      {kConnectionsPerTrim / 10, false, false, false},      // the tail, still going
      {kConnectionsPerTrim - 1, false, false, false},
      {kConnectionsPerTrim, false, false, true},            // a long wave, as it goes
      {kConnectionsPerTrim, true, false, true},
      {0, true, true, true},                                // the end of a wave trimmed within it
      {kConnectionsPerTrim - 1, false, true, false},        // ... not before it ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.since) + (c.wave_over ? " over" : " going") +
                 (c.trimmed_in_wave ? ", trimmed in the wave" : ""));
    EXPECT_EQ(heap_trim_due(c.since, c.wave_over, c.trimmed_in_wave), c.due);
  }
}

// Closes until the next trim, since the task counts only what is freed after
// it has started; true when a trim came.
bool close_a_wave_until_trimmed() {
  const unsigned before = heap_trims();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (heap_trims() == before && std::chrono::steady_clock::now() < deadline) {
    for (unsigned i = 0; i < kConnectionsPerTrim / 10; ++i) note_connection_freed();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return heap_trims() > before;
}

// The task itself: a wave of closes leads to a trim on the pool, with room
// for a slow machine's late ticks. Between waves the task sleeps without a
// timer, so the second wave checks that a freed connection wakes it again.
TEST(HeapTrim, EachWaveOfClosesIsTrimmed) {
  BlockingPool pool(1, "trim-test");
  boost::asio::io_context io;
  spawn_logged(io, trim_heap_after_closes(pool), "test", "heap trim");
  std::thread runner([&io] { io.run_for(std::chrono::seconds(40)); });
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    EXPECT_TRUE(close_a_wave_until_trimmed());
    // Past the wave's end, when the task has gone back to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  io.stop();
  runner.join();
}

// In the server the task runs on the first of a group of worker contexts
// and, before each trim, visits every one of them to take the blocks out of
// each thread's cache: the trims still come, and every block taken goes
// back (the sanitizer build reports any that does not).
TEST(HeapTrim, ATrimVisitsEveryWorkerAndGivesBackWhatItTook) {
  BlockingPool pool(1, "trim-test");
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::io_context::executor_type> executors;
  for (int i = 0; i < 3; ++i) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    executors.push_back(contexts.back()->get_executor());
  }
  boost::asio::use_service<WorkerGroup>(*contexts.front()).assign(executors);
  spawn_logged(*contexts.front(), trim_heap_after_closes(pool), "test", "heap trim");
  std::vector<std::thread> runners;
  for (auto& context : contexts)
    runners.emplace_back([&context] {
      auto busy = boost::asio::make_work_guard(*context);
      context->run_for(std::chrono::seconds(40));
    });
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    EXPECT_TRUE(close_a_wave_until_trimmed());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  for (auto& context : contexts) context->stop();
  for (auto& runner : runners) runner.join();
}

}  // namespace
}  // namespace qm::runtime
