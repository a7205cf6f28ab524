// The heap trim after a wave of closed connections: a wave trims once, a
// trickle below it does not.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/allocator.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/spawn.hpp"

namespace qm::runtime {
namespace {

TEST(HeapTrim, AWaveTrimsAsItGoesAndOnceItEndsAFewClosesDoNot) {
  BlockingPool pool(1, "trim-test");
  boost::asio::io_context io;
  spawn_logged(io, trim_heap_after_closes(pool), "test", "heap trim");
  std::thread runner([&io] { io.run_for(std::chrono::milliseconds(6500)); });
  const auto free_some = [](unsigned n) {
    for (unsigned i = 0; i < n; ++i) note_connection_freed();
  };
  // Half-way between the task's checks, once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const unsigned before = heap_trims();

  free_some(kConnectionsPerTrim / 10 - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(heap_trims(), before) << "a few closes, then quiet";

  free_some(kConnectionsPerTrim);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(heap_trims(), before + 1) << "a whole wave within a second";

  free_some(kConnectionsPerTrim / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(heap_trims(), before + 1) << "the wave's tail, still going";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(heap_trims(), before + 2) << "the wave's tail, once it has ended";
  runner.join();
}

}  // namespace
}  // namespace qm::runtime
