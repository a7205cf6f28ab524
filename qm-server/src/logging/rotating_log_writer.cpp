/*
 * Appends log bytes to a live file in the log directory and rotates it when the next write would
 * reach the byte limit. Rotation moves the numbered copies one number up, deletes the highest
 * allowed one, renames the live file to copy 1 and opens a fresh live file.
 * create_rotating_log_writer builds the writer with the live file already open, write_log_bytes is
 * the write path and calls rotate_log_files itself, and every file operation goes through the
 * replaceable LogFileOps. progress_ records how far a failed rotation got, so the next call
 * resumes there instead of shifting the copies again.
 */
#include "logging/rotating_log_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "logging/os_error.hpp"

namespace qm::log {
namespace {

// Must run directly after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The numbers n of the copies "qm-server.log.<n>" with 1 <= n < max_files,
// highest first. Listing the directory keeps a rotation cheap however large
// the configured count is.
std::variant<std::vector<std::uint64_t>, std::error_code> existing_copies(
    const std::string& log_dir, std::uint64_t max_files) {
  DIR* dir = ::opendir(log_dir.c_str());
  if (!dir) return last_error();
  std::vector<std::uint64_t> numbers;
  const std::string prefix = fmt::format("{}.", kLogFileName);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    // Only canonical numbers count: names like "qm-server.log.0" or "qm-server.log.01" are
    // skipped, and the full-length check below rejects names like "qm-server.log.3.gz".
    if (digits.empty() || digits[0] == '0') continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    // Numbers at or above max_files are ignored; with max_files 5, only copies 1 to 4 are handled.
    if (n < max_files) numbers.push_back(n);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  return numbers;
}

}  // namespace

LogFileOps LogFileOps::system() {
  return {
      // Appending, created when missing, and not inherited by a re-executed server.
      [](const std::string& path) {
        // The 0666 mode is further reduced by the process umask.
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      },
      [](const std::string& from, const std::string& to) {
        return ::rename(from.c_str(), to.c_str());
      },
      [](const std::string& path) { return ::unlink(path.c_str()); },
  };
}

RotatingLogWriter::RotatingLogWriter(std::string log_dir, std::uint64_t max_bytes,
                                     std::uint64_t max_files, int fd, std::uint64_t current_size,
                                     LogFileOps ops)
    : log_dir_(std::move(log_dir)),
      max_bytes_(max_bytes),
      max_files_(max_files),
      fd_(fd),
      current_size_(current_size),
      ops_(std::move(ops)) {}

RotatingLogWriter::RotatingLogWriter(RotatingLogWriter&& other) noexcept
    : log_dir_(std::move(other.log_dir_)),
      max_bytes_(other.max_bytes_),
      max_files_(other.max_files_),
      fd_(std::exchange(other.fd_, -1)),
      current_size_(other.current_size_),
      progress_(other.progress_),
      ops_(std::move(other.ops_)) {}

RotatingLogWriter& RotatingLogWriter::operator=(RotatingLogWriter&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other writer's is taken, so it is not
    // leaked.
    if (fd_ >= 0) ::close(fd_);
    log_dir_ = std::move(other.log_dir_);
    max_bytes_ = other.max_bytes_;
    max_files_ = other.max_files_;
    fd_ = std::exchange(other.fd_, -1);
    current_size_ = other.current_size_;
    progress_ = other.progress_;
    ops_ = std::move(other.ops_);
  }
  return *this;
}

RotatingLogWriter::~RotatingLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingLogWriter::live_path() const {
  return fmt::format("{}/{}", log_dir_, kLogFileName);
}

std::string RotatingLogWriter::copy_path(std::uint64_t n) const {
  return fmt::format("{}/{}.{}", log_dir_, kLogFileName, n);
}

std::variant<RotatingLogWriter, std::error_code> create_rotating_log_writer(
    const std::string& log_dir, std::uint32_t max_size_mb, std::uint64_t max_files,
    LogFileOps ops) {
  if (auto error = create_dir_all(log_dir)) return error;
  const std::string path = fmt::format("{}/{}", log_dir, kLogFileName);
  const int fd = ops.open_live(path);
  if (fd < 0) return last_error();
  struct stat st {};
  // If fstat fails, the size is counted as 0, so the first rotation can come later than the limit
  // implies.
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Megabytes become bytes by shifting 20 places, so 50 gives 52428800. A max_files below 2 is
  // raised to 2, leaving room for at least copy 1.
  return RotatingLogWriter(log_dir, static_cast<std::uint64_t>(max_size_mb) << 20,
                           max_files < 2 ? 2 : max_files, fd, size, std::move(ops));
}

std::error_code rotate_log_files(RotatingLogWriter& w) {
  using Progress = RotatingLogWriter::Progress;
  if (w.progress_ == Progress::None) {
    auto copies = existing_copies(w.log_dir_, w.max_files_);
    if (auto* error = std::get_if<std::error_code>(&copies)) return *error;
    // Highest first, so every rename finds its target already moved away.
    for (const std::uint64_t n : std::get<std::vector<std::uint64_t>>(copies)) {
      const std::string copy = w.copy_path(n);
      // The highest allowed copy is deleted rather than shifted. With max_files 5, copy 4 is
      // removed, then 3 becomes 4, 2 becomes 3, and 1 becomes 2.
      if (n == w.max_files_ - 1) {
        if (w.ops_.remove(copy) != 0) return last_error();
      } else if (w.ops_.rename(copy, w.copy_path(n + 1)) != 0) {
        return last_error();
      }
    }
    w.progress_ = Progress::CopiesShifted;
  }
  const std::string live = w.live_path();
  if (w.progress_ == Progress::CopiesShifted) {
    // When the live file no longer exists, the rename is skipped and the rotation goes on.
    if (exists(live) && w.ops_.rename(live, w.copy_path(1)) != 0) return last_error();
    w.progress_ = Progress::LiveRenamed;
  }
  // The new file is opened before the old descriptor is closed. On failure the old file stays in
  // use, and progress_ stays LiveRenamed, so the next attempt only reopens.
  const int fd = w.ops_.open_live(live);
  if (fd < 0) return last_error();
  ::close(w.fd_);
  w.fd_ = fd;
  w.current_size_ = 0;
  w.progress_ = Progress::None;
  return {};
}

std::error_code write_log_bytes(RotatingLogWriter& w, std::string_view bytes) {
  while (!bytes.empty()) {
    // The check uses >=, so reaching the limit exactly also rotates. With a limit of 100, a size
    // of 90 and 10 new bytes, the rotation happens before the write.
    if (w.current_size_ + bytes.size() >= w.max_bytes_) {
      if (auto error = rotate_log_files(w)) {
        // A failed rotation is not returned: it is reported on stderr, and the bytes still go to
        // the current file.
        const std::string message =
            fmt::format("[log-rotation] rotate failed: {}\n", os_error_text(error));
        std::fwrite(message.data(), 1, message.size(), stderr);
      }
    }
    const ssize_t written = ::write(w.fd_, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted write is retried; the loop re-runs the size check first.
      if (errno == EINTR) continue;
      return last_error();
    }
    // Zero bytes written would otherwise repeat forever, so it is reported as an I/O error.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    w.current_size_ += static_cast<std::uint64_t>(written);
    // After a partial write, the rest of the bytes is written in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace qm::log
