/*
 * Tests MetricsCollector with a staged /proc tree (FakeProc) and a clock the test moves
 * (FakeClock). CPU and memory figures come from the probe taken at creation. They are refreshed
 * only when a request comes more than five seconds after the last refresh. The process's CPU share
 * is its ticks over the machine's ticks times the processor count. When the process files are
 * missing, the figures come from the machine's busy time and used memory. The file also covers the
 * online-user set, the uptime and a live run against the real system.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "metrics/metrics_collector.hpp"
#include "metrics/process_probe.hpp"

namespace qm::metrics {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A staged /proc: the machine's processor times, memory, and this process.
class FakeProc {
 public:
  // The pid and a counter make each root unique, so parallel runs and several instances in one
  // test do not share files.
  FakeProc() {
    root = std::filesystem::temp_directory_path() /
           ("qm-metrics-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(root / "self");
  }
  ~FakeProc() { std::filesystem::remove_all(root); }

  // Four logical processors; `total` and `idle` in clock ticks.
  void machine(std::uint64_t total, std::uint64_t idle) {
    // Busy ticks go in the user column and idle in the idle column, all others zero. The four cpuN
    // lines set the processor count to four.
    const std::uint64_t busy = total - idle;
    write("stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                      " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0 0 0\n"
                      "cpu2 1 0 0 1 0 0 0 0 0 0\ncpu3 1 0 0 1 0 0 0 0 0 0\nintr 1\n");
  }
  void memory(std::uint64_t total_kb, std::uint64_t available_kb) {
    write("meminfo", "MemTotal:       " + std::to_string(total_kb) +
                         " kB\nMemFree:         1 kB\nMemAvailable:   " +
                         std::to_string(available_kb) + " kB\n");
  }
  // utime + stime in ticks; a command name with spaces and parentheses.
  void process(std::uint64_t ticks, std::uint64_t rss_kb) {
    // The command name holds spaces and parentheses, so fields must be counted after the last ')'.
    // The ticks land in utime, the 14th field, with stime 0.
    write("self/stat", "4242 (qm (server) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 " +
                           std::to_string(ticks) + " 0 0 0 20 0 9 0 100 1000 10\n");
    // VmRSS gives the resident size in kB; VmPeak is a distractor.
    write("self/status", "Name:\tqm-server\nVmPeak:\t  9999 kB\nVmRSS:\t   " +
                             std::to_string(rss_kb) + " kB\nThreads:\t9\n");
  }
  void remove_process() { std::filesystem::remove_all(root / "self"); }

  std::filesystem::path root;

 private:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root / name) << text;
  }
  static inline int counter_ = 0;
};

struct FakeClock {
  // The lambda reads now through this, so advancing now moves the collector's clock; the FakeClock
  // must outlive the collector.
  runtime::Clock source() {
    return [this] { return now; };
  }
  runtime::Instant now{seconds(100)};
};

// Runs one awaitable to completion on its own io_context and rethrows any exception; the optional
// holds a T that need not be default-constructible.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result = std::move(value);
  });
  io.run();
  return *result;
}

void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

TEST(MetricsCollector, FiguresComeFromTheCreationProbeUntilMoreThanFiveSecondsHavePassed) {
  FakeProc proc;
  FakeClock clock;
  proc.machine(1000, 800);
  proc.memory(8'000'000, 6'000'000);
  proc.process(50, 204'800);  // 200 MiB
  MetricsCollector collector(proc.root, clock.source());
  // Both creation probes were taken at the same instant, so there is no elapsed time to divide by:
  // 0.
  EXPECT_EQ(run(collector.get_cpu_usage()), 0.0f);  // no time passed between the two creation probes
  // 204'800 kB / 1024 = 200 MiB of resident memory.
  EXPECT_DOUBLE_EQ(run(collector.get_memory_usage()), 200.0);

  // 400 ticks pass on four processors; the process uses 100 of them:
  // a quarter of the machine, one processor's worth.
  proc.machine(1400, 1100);
  proc.process(150, 409'600);
  clock.now += seconds(5);
  EXPECT_EQ(run(collector.get_cpu_usage()), 0.0f) << "at exactly 5 s nothing is refreshed";
  EXPECT_DOUBLE_EQ(run(collector.get_memory_usage()), 200.0);
  clock.now += nanoseconds(1);
  // Process 150 - 50 = 100 ticks over machine 1400 - 1000 = 400 ticks, times 4 processors: 100 %.
  EXPECT_FLOAT_EQ(run(collector.get_cpu_usage()), 100.0f);
  EXPECT_DOUBLE_EQ(run(collector.get_memory_usage()), 400.0)
      << "the CPU step's process refresh updated the memory too";

  proc.machine(1800, 1400);
  proc.process(170, 409'600);
  clock.now += seconds(1);
  // A fresh reading would give 20 ticks over 400 times 4, which is 20 %. The refresh is only one
  // second old, so 100 stays.
  EXPECT_FLOAT_EQ(run(collector.get_cpu_usage()), 100.0f) << "one second later: still the same figure";
}

TEST(MetricsCollector, FallsBackToMachineFiguresWhenTheProcessCannotBeRead) {
  FakeProc proc;
  FakeClock clock;
  proc.machine(1000, 800);
  proc.memory(8'000'000, 6'000'000);
  proc.remove_process();
  MetricsCollector collector(proc.root, clock.source());
  // Machine fallback: idle rose by 500 of 1000 ticks, so it was 50 % busy.
  proc.machine(2000, 1300);  // half of the time since then idle
  clock.now += seconds(6);
  EXPECT_FLOAT_EQ(run(collector.get_cpu_usage()), 50.0f);
  // Used memory is total minus available: 8'000'000 - 6'000'000 kB, divided by 1024 into MiB.
  EXPECT_DOUBLE_EQ(run(collector.get_memory_usage()), 2'000'000.0 / 1024.0);
}

// Users are told apart by their whole id: two ids that agree in their low
// 32 bits are two users.
TEST(MetricsCollector, OnlineSetKeepsEachUserOnceByFullId) {
  FakeProc proc;
  FakeClock clock;
  MetricsCollector collector(proc.root, clock.source());
  // Its low 32 bits equal 7, yet it must count as a different user.
  static constexpr std::int64_t kHigh = (std::int64_t{1} << 32) + 7;
  // The collector is a parameter, not a capture, so it lives in the coroutine frame rather than in
  // the temporary lambda.
  run([](MetricsCollector& c) -> boost::asio::awaitable<void> {
    co_await c.mark_user_online(7);
    co_await c.mark_user_online(7);
    co_await c.mark_user_online(kHigh);
    // Marking an unknown id offline changes nothing.
    co_await c.mark_user_offline(12);
    auto online = co_await c.get_online_users();
    EXPECT_EQ(online, (std::unordered_set<std::int64_t>{7, kHigh}));
    co_await c.mark_user_offline(7);
    online = co_await c.get_online_users();
    EXPECT_EQ(online, (std::unordered_set<std::int64_t>{kHigh}));
  }(collector));
}

TEST(MetricsCollector, UptimeCountsFromCreation) {
  FakeProc proc;
  FakeClock clock;
  MetricsCollector collector(proc.root, clock.source());
  EXPECT_EQ(std::chrono::duration_cast<seconds>(collector.get_uptime()).count(), 0);
  clock.now += std::chrono::milliseconds(999);
  // Uptime is truncated to whole seconds: 999 ms still reads 0.
  EXPECT_EQ(std::chrono::duration_cast<seconds>(collector.get_uptime()).count(), 0);
  clock.now += std::chrono::milliseconds(1);
  EXPECT_EQ(std::chrono::duration_cast<seconds>(collector.get_uptime()).count(), 1);
}

TEST(MetricsCollector, ReportsThisProcessOnLinux) {
  // Built on the real /proc and clock; the bounds are loose because the figures depend on the
  // machine.
  auto collector = create_metrics_collector();
  EXPECT_EQ(collector->connection_count.load(), 0u);
  EXPECT_GE(run(collector->get_cpu_usage()), 0.0f);
  const double mebibytes = run(collector->get_memory_usage());
  EXPECT_GT(mebibytes, 1.0);
  EXPECT_LT(mebibytes, 64 * 1024.0);

  // Reads the probe directly: after both refreshes the process figures exist, and its resident
  // size is below the machine's total memory.
  ProcessProbe probe;
  probe.refresh_memory();
  probe.refresh_process();
  ASSERT_TRUE(probe.own_process().has_value());
  EXPECT_GT(probe.total_memory(), probe.own_process()->resident_bytes);
}

}  // namespace
}  // namespace qm::metrics
