/*
 * Tests RotatingLogWriter. create_rotating_log_writer makes the directory and returns either a
 * writer on qm-server.log or an error_code. write_log_bytes rotates first whenever the line would
 * bring the live file to the limit. A rotation moves each kept copy .N to .N+1, deletes the oldest
 * kept copy, renames the live file to .1 and opens a new one. rotate_log_files runs a rotation on
 * its own. LogFileOps lets tests replace rename and open_live to force failures, which are
 * reported on stderr while writing goes on.
 */
#include "logging/rotating_log_writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "qm-server/tests/support/log_test_support.hpp"

namespace qm::log {
namespace {

using testing::files_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One mebibyte; the writer's limit is given in these units.
constexpr std::uint64_t kMiB = 1 << 20;

// Turns the error half of the returned variant into an exception so tests can use the writer
// directly.
RotatingLogWriter make_writer(const std::string& dir, std::uint32_t mb, std::uint64_t files,
                              LogFileOps ops = LogFileOps::system()) {
  auto created = create_rotating_log_writer(dir, mb, files, std::move(ops));
  if (auto* error = std::get_if<std::error_code>(&created))
    throw std::system_error(*error, "create_rotating_log_writer");
  return std::get<RotatingLogWriter>(std::move(created));
}

void write_line(RotatingLogWriter& writer, const std::string& line) {
  // A false result means the write succeeded; ASSERT_FALSE returns early from this void helper
  // otherwise.
  ASSERT_FALSE(write_log_bytes(writer, line));
}

TEST(RotatingLogWriter, CreatesTheDirectoryAndAppendsToTheLiveFile) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/logs";
  {
    auto writer = make_writer(dir, 50, 5);
    EXPECT_EQ(writer.max_bytes(), 50 * kMiB);
    EXPECT_EQ(writer.max_files(), 5u);
    write_line(writer, "one\n");
  }
  // The largest 32-bit count of MiB, and a file count of 0, which the writer raises to 2.
  auto writer = make_writer(dir, 4294967295u, 0);
  EXPECT_EQ(writer.max_bytes(), 4294967295ull << 20);  // no 32-bit overflow
  EXPECT_EQ(writer.max_files(), 2u);
  // Reopening an existing live file starts from its 4 bytes ("one\n") instead of zero.
  EXPECT_EQ(writer.current_size(), 4u);  // the existing length counts
  write_line(writer, "two\n");
  EXPECT_EQ(files_in(dir), (std::map<std::string, std::string>{{"qm-server.log", "one\ntwo\n"}}));
}

TEST(RotatingLogWriter, ReportsADirectoryThatCannotBeMade) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  // A file at the directory path gives EEXIST, and a path below a file gives ENOTDIR.
  const auto taken = create_rotating_log_writer(tmp / "plain", 50, 5);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(taken));
  EXPECT_EQ(std::get<std::error_code>(taken).value(), EEXIST);
  const auto below_file = create_rotating_log_writer(tmp / "plain/logs", 50, 5);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(below_file));
  EXPECT_EQ(std::get<std::error_code>(below_file).value(), ENOTDIR);
}

TEST(RotatingLogWriter, RotatesBeforeALineWouldReachTheLimit) {
  TempDir tmp;
  auto writer = make_writer(tmp.path(), 1, 5);
  const std::string first(600'000, 'a');
  // 600'000 + (kMiB - 600'001) = kMiB - 1 bytes: still below the limit, so no rotation yet.
  const std::string second(kMiB - 600'000 - 1, 'b');  // one byte short of the limit
  write_line(writer, first);
  write_line(writer, second);
  EXPECT_EQ(files_in(tmp.path()).size(), 1u);
  // kMiB - 1 + 1 reaches kMiB, so the rotation comes before the write and "c" starts the new live
  // file.
  write_line(writer, "c");  // would reach the limit exactly
  EXPECT_EQ(files_in(tmp.path()),
            (std::map<std::string, std::string>{{"qm-server.log", "c"},
                                                {"qm-server.log.1", first + second}}));
  EXPECT_EQ(writer.current_size(), 1u);
}

TEST(RotatingLogWriter, AnOversizedFileFromAnEarlierRunRotatesFirst) {
  TempDir tmp;
  const std::string old(kMiB + 10, 'o');
  write_file(tmp / "qm-server.log", old);
  // An existing file over the limit is rotated away on the first write.
  auto writer = make_writer(tmp.path(), 1, 5);
  write_line(writer, "new\n");
  EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{{"qm-server.log", "new\n"},
                                                                      {"qm-server.log.1", old}}));
}

TEST(RotatingLogWriter, ALineLongerThanTheLimitGetsAFileOfItsOwn) {
  TempDir tmp;
  // After "a\n", 2 bytes plus 1.5 MiB passes the limit, so the huge line starts a new file. Its
  // own size then forces the next rotation before "b\n".
  auto writer = make_writer(tmp.path(), 1, 5);
  const std::string huge(kMiB + kMiB / 2, 'h');
  write_line(writer, "a\n");
  write_line(writer, huge);
  write_line(writer, "b\n");
  EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{
                                      {"qm-server.log", "b\n"},
                                      {"qm-server.log.1", huge},
                                      {"qm-server.log.2", "a\n"},
                                  }));
}

TEST(RotatingLogWriter, KeepsAtMostMaxFilesWithNoSizeLimit) {
  struct Case {
    std::uint64_t max_files;
    std::size_t files_expected;
  };
  // With a limit of 0 every line starts a new file, so each copy holds one
  // line; the oldest copy, with room for it, is the empty file of the start.
  for (const Case test :
       {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{5, 5}, Case{18446744073709551615u, 9}}) {
    SCOPED_TRACE(test.max_files);
    TempDir tmp;
    // A limit of 0 makes every write rotate first: size plus line length is always at least 0.
    auto writer = make_writer(tmp.path(), 0, test.max_files);
    for (int i = 1; i <= 8; ++i) write_line(writer, "line " + std::to_string(i) + "\n");
    const auto files = files_in(tmp.path());
    ASSERT_EQ(files.size(), test.files_expected);
    EXPECT_EQ(files.at("qm-server.log"), "line 8\n");
    for (std::size_t n = 1; n < test.files_expected; ++n)
      EXPECT_EQ(files.at("qm-server.log." + std::to_string(n)),
                n == 8 ? "" : "line " + std::to_string(8 - n) + "\n");
  }
}

TEST(RotatingLogWriter, ShiftsAroundGapsAndLeavesHigherCopiesAlone) {
  TempDir tmp;
  // A gap at .2 and copies at .5 and .9, at or above the count of 5 set below.
  write_file(tmp / "qm-server.log", "live");
  write_file(tmp / "qm-server.log.1", "one");
  write_file(tmp / "qm-server.log.3", "three");
  write_file(tmp / "qm-server.log.5", "five, from a larger count");
  write_file(tmp / "qm-server.log.9", "nine");
  auto writer = make_writer(tmp.path(), 50, 5);
  // Only .1 to .4 are kept: .3 moves to .4 and .1 to .2, the live file becomes .1, and .5 and .9
  // are neither moved nor deleted.
  ASSERT_FALSE(rotate_log_files(writer));
  EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{
                                      {"qm-server.log", ""},
                                      {"qm-server.log.1", "live"},
                                      {"qm-server.log.2", "one"},
                                      {"qm-server.log.4", "three"},
                                      {"qm-server.log.5", "five, from a larger count"},
                                      {"qm-server.log.9", "nine"},
                                  }));
  ASSERT_FALSE(rotate_log_files(writer));  // ".4" is the oldest kept: it goes
  EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{
                                      {"qm-server.log", ""},
                                      {"qm-server.log.1", ""},
                                      {"qm-server.log.2", "live"},
                                      {"qm-server.log.3", "one"},
                                      {"qm-server.log.5", "five, from a larger count"},
                                      {"qm-server.log.9", "nine"},
                                  }));
}

// File operations that fail on demand, for the rotation's failure paths.
struct FaultyOps {
  // Shared flags: the lambdas built by ops() keep the shared pointers, so flipping a flag after
  // the writer is built changes their behaviour.
  std::shared_ptr<bool> fail_rename_of_live = std::make_shared<bool>(false);
  std::shared_ptr<bool> fail_open = std::make_shared<bool>(false);

  // Wraps the system operations and keeps the real ones for the cases that do not fail.
  LogFileOps ops(const std::string& dir) const {
    LogFileOps ops = LogFileOps::system();
    const std::string live = dir + "/qm-server.log";
    ops.rename = [real = ops.rename, live, fail = fail_rename_of_live](const std::string& from,
                                                                       const std::string& to) {
      // Only renaming the live file fails, with EBUSY, so shifting older copies still works.
      if (*fail && from == live) {
        errno = EBUSY;
        return -1;
      }
      return real(from, to);
    };
    // Every open of a new live file fails with EMFILE while the flag is set.
    ops.open_live = [real = ops.open_live, fail = fail_open](const std::string& path) {
      if (*fail) {
        errno = EMFILE;
        return -1;
      }
      return real(path);
    };
    return ops;
  }
};

TEST(RotatingLogWriter, AFailedRenameKeepsWritingAndCostsNoCopies) {
  TempDir tmp;
  write_file(tmp / "qm-server.log.1", "one");
  write_file(tmp / "qm-server.log.2", "two");
  FaultyOps faults;
  // Limit 0, so every write attempts a rotation; max_files 4 keeps .1 to .3, so "one" and "two"
  // both have room.
  auto writer = make_writer(tmp.path(), 0, 4, faults.ops(tmp.path()));
  *faults.fail_rename_of_live = true;
  ::testing::internal::CaptureStderr();
  write_line(writer, "a\n");
  write_line(writer, "b\n");
  write_line(writer, "c\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[log-rotation] rotate failed: Device or resource busy (os error 16)\n"
            "[log-rotation] rotate failed: Device or resource busy (os error 16)\n"
            "[log-rotation] rotate failed: Device or resource busy (os error 16)\n");
  // All three lines went into the old live file despite the failed rotations: 3 lines of 2 bytes.
  EXPECT_EQ(writer.current_size(), 6u);
  *faults.fail_rename_of_live = false;
  write_line(writer, "d\n");
  // The older copies moved once, not once per attempt.
  EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{
                                      {"qm-server.log", "d\n"},
                                      {"qm-server.log.1", "a\nb\nc\n"},
                                      {"qm-server.log.2", "one"},
                                      {"qm-server.log.3", "two"},
                                  }));
}

TEST(RotatingLogWriter, AFailedOpenWritesIntoTheRenamedFileUntilItSucceeds) {
  TempDir tmp;
  write_file(tmp / "qm-server.log", "old\n");
  write_file(tmp / "qm-server.log.1", "one");
  FaultyOps faults;
  // max_files 3 keeps .1 and .2; the live "old\n" is renamed to .1 before the open fails.
  auto writer = make_writer(tmp.path(), 0, 3, faults.ops(tmp.path()));
  *faults.fail_open = true;
  ::testing::internal::CaptureStderr();
  // With no new file opened, the lines go on into the renamed file, which becomes .1 with
  // "old\na\nb\n".
  write_line(writer, "a\n");
  write_line(writer, "b\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[log-rotation] rotate failed: Too many open files (os error 24)\n"
            "[log-rotation] rotate failed: Too many open files (os error 24)\n");
  *faults.fail_open = false;
  write_line(writer, "c\n");
  EXPECT_EQ(files_in(tmp.path()), (std::map<std::string, std::string>{
                                      {"qm-server.log", "c\n"},
                                      {"qm-server.log.1", "old\na\nb\n"},
                                      {"qm-server.log.2", "one"},
                                  }));
}

TEST(RotatingLogWriter, AFailedShiftIsReportedAndTheLineStillWritten) {
  TempDir tmp;
  // The oldest copy cannot be deleted: a directory with something in it.
  std::filesystem::create_directories(tmp / "qm-server.log.1/inside");
  auto writer = make_writer(tmp.path(), 0, 2);
  ::testing::internal::CaptureStderr();
  // The failure is reported, and the line still reaches the live file.
  write_line(writer, "kept\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[log-rotation] rotate failed: ")) << err;
  EXPECT_EQ(read_file(tmp / "qm-server.log"), "kept\n");
}

}  // namespace
}  // namespace qm::log
