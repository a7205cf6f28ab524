// What a log line costs the thread that emits it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logging/log.hpp"
#include "logging/log_file_output.hpp"
#include "logging/log_filter.hpp"
#include "logging/log_line.hpp"

namespace {

using namespace qm::log;

// A line that the filter stops: the check alone.
void FilteredOutLine(benchmark::State& state) {
  const LogFilter filter = *LogFilter::parse("info,qm_server::db=warn");
  for (auto _ : state) benchmark::DoNotOptimize(filter.enabled(Level::Debug, kWs));
}
BENCHMARK(FilteredOutLine);

// Formatting a file line alone.
void FileLineFormat(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(format_file_line(Level::Info, kDb,
                                              "User alice (id 42) joined voice channel General",
                                              std::chrono::system_clock::now()));
}
BENCHMARK(FileLineFormat);

// The file side of a passing line: formatting plus the hand-over to the
// writer thread, which writes into a temporary directory meanwhile.
void FileLineHandOver(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "qm-log-bench";
  std::filesystem::remove_all(dir);
  auto writer = create_rotating_log_writer(dir, 50, 5);
  auto output =
      LogFileOutput::start(std::get<RotatingLogWriter>(std::move(writer)), kFileQueueCapacity);
  for (auto _ : state) {
    output->submit(format_file_line(Level::Info, kDb,
                                    "User alice (id 42) joined voice channel General",
                                    std::chrono::system_clock::now()));
  }
  // A full queue here means the emitters outran the disk and lines were shed.
  state.counters["queued_at_end"] = static_cast<double>(output->queue().size());
  output->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(FileLineHandOver);

}  // namespace

BENCHMARK_MAIN();
