/*
 * Tests the logger's file output and its process-wide set-up. LineQueue is a bounded queue:
 * try_push refuses a line once it is full, and push_stop waits a given time for room for a stop
 * marker. LogFileOutput::start puts a RotatingLogWriter behind such a queue. Its submit() queues
 * lines for the writer, and stop() returns only after the queued lines are written, so later
 * submits are lost. init_logging sends each record that passes one filter to the console and, when
 * a log directory is set, to a file. The tests check the written files and the captured stdout and
 * stderr.
 */
#include "logging/log_file_output.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qm-server/tests/support/log_test_support.hpp"
#include "logging/log.hpp"

namespace qm::log {
namespace {

using testing::files_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each line is distinct and ends in a newline, so the file contents show both the order and any
// dropped line.
std::string numbered(int i) { return "line " + std::to_string(i) + "\n"; }

TEST(LineQueue, AFullQueueDropsTheNewLine) {
  // Capacity 3: the fourth push is refused and the line is not stored.
  LineQueue queue(3);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  EXPECT_TRUE(queue.try_push("c"));
  EXPECT_FALSE(queue.try_push("d"));
  // The stop marker needs a slot like any line, so with three lines queued it times out after 1
  // ms.
  EXPECT_FALSE(queue.push_stop(std::chrono::milliseconds(1)));  // no room for the stop either
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.pop(), "a");
  // Popping "a" frees a slot, so the marker now fits behind "b" and "c".
  EXPECT_TRUE(queue.push_stop(std::chrono::milliseconds(1)));
  EXPECT_EQ(queue.pop(), "b");
  EXPECT_EQ(queue.pop(), "c");
  // The marker comes out only after the lines queued before it, as nullopt.
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(LogFileOutput, WritesEveryQueuedLineInOrderBeforeStopping) {
  TempDir tmp;
  // Limit of 50 MiB and 5 files; std::get throws if creation returned an error instead of a
  // writer.
  auto writer = create_rotating_log_writer(tmp.path(), 50, 5);
  // The capacity of 128'000 is above the 20'000 lines submitted, so none can be dropped.
  auto output = LogFileOutput::start(std::get<RotatingLogWriter>(std::move(writer)), 128'000);
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    output->submit(numbered(i));
    expected += numbered(i);
  }
  // Nothing is written after stop() returns, so the file holds exactly the 20'000 lines.
  output->stop();
  output->submit("after the stop\n");
  EXPECT_EQ(read_file(tmp / "qm-server.log"), expected);
}

TEST(LogFileOutput, LinesThatFindTheQueueFullAreDropped) {
  TempDir tmp;
  // The first line forces a rotation, and the rotation waits for the test:
  // meanwhile the queue fills up.
  write_file(tmp / "qm-server.log", std::string(1 << 20, 'o'));
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  LogFileOps ops = LogFileOps::system();
  // The wrapped rename first signals that the writer has entered it, then blocks until the test
  // releases the gate.
  ops.rename = [real = ops.rename, entered, release, gate = release->get_future().share()](
                   const std::string& from, const std::string& to) {
    entered->set_value();
    gate.wait();
    return real(from, to);
  };
  auto writer = create_rotating_log_writer(tmp.path(), 1, 2, std::move(ops));
  auto output = LogFileOutput::start(std::get<RotatingLogWriter>(std::move(writer)), 5);
  output->submit(numbered(0));
  entered->get_future().wait();
  for (int i = 1; i <= 20; ++i) output->submit(numbered(i));
  EXPECT_EQ(output->queue().size(), 5u);
  release->set_value();
  // stop() gives the writer 100 ms to make room for its marker: on a loaded
  // machine the writer may not have run yet, so the queue is let drain first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output->queue().size() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  output->stop();
  std::string expected;
  for (int i = 0; i <= 5; ++i) expected += numbered(i);
  EXPECT_EQ(read_file(tmp / "qm-server.log"), expected);
}

// The process-wide set-up, as the server uses it; restored to console-only
// at the end so other tests log as before.
TEST(InitLogging, BothOutputsReceiveWhatPassesTheFilter) {
  TempDir tmp;
  LogSettings settings;
  // Everything at info or above, plus debug for the database target.
  settings.filter = "info,qm_server::db=debug";
  settings.colours = false;
  settings.log_dir = tmp / "logs";
  ::testing::internal::CaptureStdout();
  auto guard = init_logging(settings);
  ASSERT_TRUE(guard.has_value());
  QM_INFO(kRoot, "Starting {}", 1);
  QM_DEBUG(kDb, "query {}", "plan");
  // The ws target only gets info, and trace is below the database's debug, so neither line
  // appears.
  QM_DEBUG(kWs, "hidden");
  QM_TRACE(kDb, "hidden");
  QM_ERROR(kNetwork, "bind failed");
  // After the release the file gets nothing more, as the end of the test checks, while the console
  // keeps logging.
  guard->release();
  QM_INFO(kRoot, "after the release");
  const std::string console = ::testing::internal::GetCapturedStdout();
  // An empty log directory means console only.
  init_logging(LogSettings{std::nullopt, false, "", 50, 5});

  const std::vector<std::pair<std::string, std::string>> expected = {
      {" INFO", "qm_server: Starting 1"},
      {"DEBUG", "qm_server::db: query plan"},
      {"ERROR", "qm_server::network: bind failed"},
  };
  std::stringstream console_lines(console), file_lines(read_file(tmp / "logs/qm-server.log"));
  std::string line;
  for (const auto& [level, text] : expected) {
    ASSERT_TRUE(std::getline(console_lines, line));
    // The console line starts with an 8-character HH:MM:SS time, and it carries no target, so only
    // the text after ": " is compared.
    EXPECT_EQ(line.substr(8), " " + level + " " + text.substr(text.find(": ") + 2));
    ASSERT_TRUE(std::getline(file_lines, line));
    // The file time YYYY-MM-DDTHH:MM:SS.ffffff is 26 characters; the "Z" and the target follow it.
    EXPECT_EQ(line.substr(26), "Z " + level + " " + text);
  }
  ASSERT_TRUE(std::getline(console_lines, line));
  EXPECT_EQ(line.substr(8), "  INFO after the release");
  EXPECT_FALSE(std::getline(file_lines, line)) << line;
}

TEST(InitLogging, NoFileWithoutALogDirectory) {
  TempDir tmp;
  LogSettings settings;
  settings.colours = false;
  ::testing::internal::CaptureStderr();
  // Default settings have no log directory: no guard and no warning, as only one warning is
  // captured.
  EXPECT_FALSE(init_logging(settings).has_value());
  settings.log_dir = tmp / "taken";
  // A plain file in place of the directory makes creation fail with EEXIST, which is reported as a
  // warning.
  write_file(settings.log_dir, "a file");
  EXPECT_FALSE(init_logging(settings).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: could not initialize log file in '" + settings.log_dir +
                "': File exists (os error 17)\n");
  init_logging(LogSettings{std::nullopt, false, "", 50, 5});
}

}  // namespace
}  // namespace qm::log
