// The heap trim after a wave of closed connections: a wave trims, a
// trickle below it does not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// Each case feeds the rule the connections closed (and then also opened) in
// successive seconds and lists the trims it asks for, one letter a second:
// '.' none, 'w' within the wave, 'e' at its end.
TEST(HeapTrim, TheRuleTrimsWithinALongWaveOfClosesAndAtEachWavesEndButNotForATrickle) {
  constexpr unsigned floor = kWaveConnectionsPerSecond;
  const auto trims_of = [](const std::vector<std::pair<unsigned, unsigned>>& seconds) {
    HeapTrimRule rule;
    std::string trims;
    for (const auto& [closed, opened] : seconds) {
      switch (rule.tick(closed, opened)) {
        case HeapTrimRule::Trim::none: trims += '.'; break;
        case HeapTrimRule::Trim::within_wave: trims += 'w'; break;
        case HeapTrimRule::Trim::wave_end: trims += 'e'; break;
      }
    }
    return trims;
  };
  struct Case {
    const char* what;
    std::vector<unsigned> seconds;
    std::string trims;
  };
  const std::vector<Case> closes = {
      {"nothing closed", {0, 0}, ".."},
      {"a short wave", {floor, 0}, ".e"},
      {"a wave whose last second is slow", {floor * 3, floor - 1, 0}, ".e."},
      {"10,000 closed at once", {10000, 0}, "we"},
      {"a long wave", {400, 400, 400, 400, 400, 0}, "..w..e"},
      {"a wave resumed after a pause", {600, 0, 600, 0}, ".e.e"},
      // Members coming and going through the day never trim, however long.
      {"a trickle", std::vector<unsigned>(120, 17), std::string(120, '.')},
      {"bursts under a wave", {floor - 1, floor - 1, floor - 1, 0}, "...."},
  };
  for (const Case& c : closes) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<unsigned, unsigned>> seconds;
    for (unsigned closed : c.seconds) seconds.emplace_back(closed, 0);
    EXPECT_EQ(trims_of(seconds), c.trims);
  }
  // Log-ins (their SessionReady buffers, taken again by the next log-ins)
  // make a wave, whose end trims, but no trim within it.
  const std::vector<std::pair<std::vector<std::pair<unsigned, unsigned>>, std::string>> with_opens = {
      {{{0, 2500}, {0, 2500}, {0, 2500}, {0, 0}}, "...e"},
      {{{0, floor}, {0, 0}}, ".e"},
      {{{floor / 2, floor / 2}, {0, 0}}, ".e"},
      {{{600, 2500}, {600, 2500}, {0, 0}}, ".we"},
      {{{0, 17}, {17, 17}, {17, 0}}, "..."},
  };
  for (const auto& [seconds, trims] : with_opens) EXPECT_EQ(trims_of(seconds), trims);
}

// Each case feeds the rule a resident size a second, in MiB, and lists the
// trims it asks for ('t'); a trim gives back `given_back` MiB.
TEST(HeapTrim, TheResidentRuleTrimsOnceGrowthHasStoppedAboveTheMarkTheLastTrimLeft) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> seconds;
    std::uint64_t given_back;
    std::string trims;
  };
  const auto then = [](std::vector<std::uint64_t> seconds, std::size_t count, std::uint64_t mib) {
    seconds.insert(seconds.end(), count, mib);
    return seconds;
  };
  const std::string settling(kResidentSettleSeconds, '.');
  const std::vector<Case> cases = {
      {"flat", {100, 100, 100}, 0, "..."},
      {"risen 10 MiB and holding", {100, 105, 110, 110}, 10, "...t"},
      {"still rising", {100, 105, 110, 115, 115}, 15, "....t"},
      {"falling after a peak", {100, 130, 120}, 20, "..t"},
      {"below the 8 MiB margin", {100, 107, 107, 107}, 0, "...."},
      // Above 128 MiB the margin is a sixteenth.
      {"a sixteenth of a large process", {320, 339, 339, 341, 341}, 21, "....t"},
      {"the mark follows the lowest reading", {100, 90, 99, 99}, 9, "...t"},
      // What the next seconds take again after a trim sets the mark.
      {"the working size comes back after a trim",
       then(then(then({100, 110, 110}, kResidentSettleSeconds, 110), 3, 110), 2, 118), 10,
       "..t" + settling + "...." + "t"},
      {"growth while settling moves the mark",
       then(then({100, 110, 110}, kResidentSettleSeconds, 115), 5, 115), 10, "..t" + settling + "....."},
      // Live growth: the trim finds nothing to give back.
      {"growth a trim cannot give back", then(then({100, 110, 110}, kResidentSettleSeconds + 2, 110), 2, 119), 0,
       "..t" + settling + "..." + "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResidentTrimRule rule;
    std::string trims;
    for (std::uint64_t mib : c.seconds) {
      const bool trim = rule.tick(mib << 20);
      trims += trim ? 't' : '.';
      if (trim) rule.trimmed((mib - c.given_back) << 20);
    }
    EXPECT_EQ(trims, c.trims);
  }
  EXPECT_GT(resident_bytes().value_or(0), 0u);
}

// Opens and closes until the next trim, since the task counts only what is
// freed after it has started; true when a trim came. With every connection
// closed again, the task sleeps after the wave.
bool close_a_wave_until_trimmed() {
  const unsigned before = heap_trims();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (heap_trims() == before && std::chrono::steady_clock::now() < deadline) {
    for (unsigned i = 0; i < kConnectionsPerTrim / 10; ++i) {
      note_connection_opened();
      note_connection_freed();
    }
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
