/*
 * Tests the thread runtime: ServerThreads::build sizes one io worker per processor this process
 * may use and adds a blocking pool. ShutdownWait holds handlers for SIGINT and SIGTERM from its
 * construction and returns why its wait ended. The tests read dispositions through sigaction to
 * check that the handlers appear on construction and the defaults are back after wait returns.
 */
#include "main/server_threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <future>
#include <thread>

#include "runtime/blocking_pool.hpp"
#include "runtime/processors.hpp"

namespace qm::app {
namespace {

// Turns the variant's error string into a runtime_error so a failed build fails the test. A
// workers value of 0, the default, gives one worker per usable processor, as the first test
// checks.
std::unique_ptr<ServerThreads> build(std::size_t workers = 0) {
  auto built = ServerThreads::build(workers);
  if (auto* error = std::get_if<std::string>(&built)) throw std::runtime_error(*error);
  return std::get<std::unique_ptr<ServerThreads>>(std::move(built));
}

void (*disposition(int signal_number))(int) {
  struct sigaction current {};
  ::sigaction(signal_number, nullptr, &current);
  return current.sa_handler;
}

TEST(ServerThreads, OneWorkerPerLogicalProcessorAndABlockingPool) {
  auto runtime = build();
  EXPECT_EQ(runtime->worker_count(), runtime::usable_processors());
  EXPECT_GE(runtime->blocking_pool().thread_count(), 4u);

  // Work posted to the io_context runs on a worker, not on this thread.
  std::promise<std::thread::id> ran_on;
  // The promise is set on whichever thread runs the handler, and get() blocks until then, so the
  // test also proves a worker is running.
  boost::asio::post(runtime->io(), [&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

// Confined to one processor (as by taskset or a container's cpuset), the
// server starts one worker, not one per processor of the machine.
TEST(ServerThreads, WorkersFollowTheProcessorsThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // A pid of 0 targets the calling thread, which then calls usable_processors and build, so both
  // see a mask of one processor.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t confined = runtime::usable_processors();
  const std::size_t workers = build()->worker_count();
  // The full mask is restored before any EXPECT, so a failure cannot leave later tests confined.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(runtime::usable_processors(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

// Each pass needs the default disposition on entry, so the previous pass's ShutdownWait must have
// restored both signals. The signal is raised before wait(), and it must still end the wait.
TEST(ShutdownWait, ASignalEndsTheWaitAndDefaultHandlingReturnsAfterIt) {
  auto runtime = build(2);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    EXPECT_EQ(disposition(signal_number), SIG_DFL);
    ShutdownWait wait(*runtime);
    EXPECT_NE(disposition(signal_number), SIG_DFL);
    ::raise(signal_number);
    EXPECT_EQ(wait.wait(), ShutdownWait::Cause::Signal);
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  }
}

TEST(ShutdownWait, StopEndsTheWaitFromAnotherThread) {
  auto runtime = build(2);
  ShutdownWait wait(*runtime);
  boost::asio::post(runtime->io(), [&wait] { wait.stop(); });
  EXPECT_EQ(wait.wait(), ShutdownWait::Cause::Stopped);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
}

}  // namespace
}  // namespace qm::app
