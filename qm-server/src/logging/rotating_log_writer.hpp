#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qm::log {

inline constexpr std::string_view kLogFileName = "qm-server.log";

// The file operations of the writer's rotation, replaceable so that tests can
// make one of them fail. Each returns 0 or -1 with errno set; open_live
// returns the descriptor.
struct LogFileOps {
  std::function<int(const std::string& path)> open_live;
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<int(const std::string& path)> remove;

  static LogFileOps system();
};

// The byte sink of the log file: "qm-server.log" in the log directory, moved
// to "qm-server.log.1" (and older copies one number up) before a line would
// make it reach the size limit. Used by one thread only.
class RotatingLogWriter {
 public:
  RotatingLogWriter(RotatingLogWriter&& other) noexcept;
  RotatingLogWriter& operator=(RotatingLogWriter&& other) noexcept;
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;
  ~RotatingLogWriter();

  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t max_files() const { return max_files_; }
  std::uint64_t current_size() const { return current_size_; }

  friend std::variant<RotatingLogWriter, std::error_code> create_rotating_log_writer(
      const std::string& log_dir, std::uint32_t max_size_mb, std::uint64_t max_files,
      LogFileOps ops);
  friend std::error_code write_log_bytes(RotatingLogWriter& writer, std::string_view bytes);
  friend std::error_code rotate_log_files(RotatingLogWriter& writer);

 private:
  // How far a failed rotation got, so that retrying it does not shift the
  // older copies again (each shift would cost one copy).
  enum class Progress { None, CopiesShifted, LiveRenamed };

  RotatingLogWriter(std::string log_dir, std::uint64_t max_bytes, std::uint64_t max_files, int fd,
                    std::uint64_t current_size, LogFileOps ops);
  std::string live_path() const;
  std::string copy_path(std::uint64_t n) const;

  std::string log_dir_;
  std::uint64_t max_bytes_;
  std::uint64_t max_files_;  // the live file and its copies; at least 2
  int fd_;
  std::uint64_t current_size_;
  Progress progress_ = Progress::None;
  LogFileOps ops_;
};

// Creates the directory (with its parents), opens the live file for appending
// and counts its present length.
std::variant<RotatingLogWriter, std::error_code> create_rotating_log_writer(
    const std::string& log_dir, std::uint32_t max_size_mb, std::uint64_t max_files,
    LogFileOps ops = LogFileOps::system());
// Writes the whole line, rotating first when it would make the file too large.
std::error_code write_log_bytes(RotatingLogWriter& writer, std::string_view bytes);
// Shifts the copies, renames the live file to ".1" and opens a new one.
std::error_code rotate_log_files(RotatingLogWriter& writer);

}  // namespace qm::log
