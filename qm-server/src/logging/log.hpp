#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Log targets: the root for start-up and shut-down lines, one per module.
inline constexpr std::string_view kRoot = "qm_server";
inline constexpr std::string_view kDb = "qm_server::db";
inline constexpr std::string_view kWs = "qm_server::ws";
inline constexpr std::string_view kHttp = "qm_server::http";
inline constexpr std::string_view kNetwork = "qm_server::network";
inline constexpr std::string_view kVoice = "qm_server::voice_server";
inline constexpr std::string_view kVideo = "qm_server::video_server";

// Whether a line of this level and target passes the filter.
bool enabled(Level level, std::string_view target);
// Hands one finished line (message and fields) to the sinks.
void write(Level level, std::string_view target, std::string message);

// The environment variable that holds the filter, e.g.
// QM_LOG=info,qm_server::db=debug. Unset: "info".
inline constexpr const char* kFilterVariable = "QM_LOG";
// Lines waiting for the log file writer; a new line is dropped when full.
inline constexpr std::size_t kFileQueueCapacity = 128'000;

struct LogSettings {
  std::optional<std::string> filter;  // raw value of the filter variable; nothing when unset
  bool colours = true;                // ANSI colours on the console
  std::string log_dir;                // empty: no log file
  std::uint32_t max_size_mb = 50;
  std::uint64_t max_files = 5;

  // Filter and colours from the environment (QM_LOG, NO_COLOR), the file
  // output as given.
  static LogSettings from_environment(std::string log_dir, std::uint32_t max_size_mb,
                                      std::uint64_t max_files);
};

class LogFileOutput;

// Held while the log file is written. Releasing it (release() or the
// destructor) waits up to 1 s for the writer to write every line queued
// before, then the file is closed; later lines reach the console only.
class LogFlushGuard {
 public:
  explicit LogFlushGuard(std::shared_ptr<LogFileOutput> output);
  LogFlushGuard(LogFlushGuard&&) noexcept;
  LogFlushGuard& operator=(LogFlushGuard&&) noexcept;
  LogFlushGuard(const LogFlushGuard&) = delete;
  LogFlushGuard& operator=(const LogFlushGuard&) = delete;
  ~LogFlushGuard();

  void release();

 private:
  std::shared_ptr<LogFileOutput> output_;
};

// Installs the filter, the console output and, unless `log_dir` is empty, the
// file output, process-wide. Call it once, before other threads log. A log
// file that cannot be opened is reported on standard error and leaves the
// console output alone; the guard is returned only when the file is written.
std::optional<LogFlushGuard> init_logging(const LogSettings& settings);

// Writes out every line queued for the log files and closes them (waiting
// at most 1 s for each); later lines reach the console only. For a process
// about to be replaced or to end without unwinding.
void finish_log_files();

// Writes `line` and a line break to standard output as they are, outside
// the log: the announcements start-up and the relays print.
void print_line(std::string_view line);

// The console's time-of-day format.
std::string_view log_time_format();

}  // namespace qm::log

// QM_INFO(qm::log::kDb, "Opened {}", path): formats only when the line passes.
#define QM_LOG(level, target, ...)                                 \
  do {                                                             \
    if (::qm::log::enabled(level, target))                         \
      ::qm::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define QM_TRACE(target, ...) QM_LOG(::qm::log::Level::Trace, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(::qm::log::Level::Debug, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(::qm::log::Level::Info, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(::qm::log::Level::Warn, target, __VA_ARGS__)
#define QM_ERROR(target, ...) QM_LOG(::qm::log::Level::Error, target, __VA_ARGS__)
