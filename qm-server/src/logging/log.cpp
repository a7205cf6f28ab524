/*
 * Sends each log line to the console and, once init_logging has installed a file output, to that
 * output's queue. The active filter, colour choice and file output form one Installed set, reached
 * through an atomic pointer: init_logging builds a new set, registers it in a list that is never
 * freed, and publishes it with a release store, while enabled and write read it with acquire loads
 * and take no lock. Started file outputs are also kept in a list, so finish_log_files can stop all
 * of them.
 */
#include "logging/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/log_file_output.hpp"
#include "logging/log_filter.hpp"
#include "logging/log_line.hpp"
#include "logging/os_error.hpp"

namespace qm::log {
namespace {

// What init_logging installs. Installed sets are never freed, so a thread
// that is still reading an older one stays safe.
struct Installed {
  LogFilter filter;
  bool colours;
  // Raw pointer into an output that kept_outputs keeps a share of, so it stays valid after the
  // guard is released; submit then drops the line because the output is stopped.
  LogFileOutput* file;  // nothing when no log file is written
};

// Allocated and never deleted, so it stays usable while static objects are destroyed at exit.
std::mutex& install_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Deliberately never destroyed: threads that outlive main (a writer that
// missed its deadline, a library's own workers) may still log during exit.
std::vector<std::unique_ptr<Installed>>& kept_installed() {
  static auto* kept = new std::vector<std::unique_ptr<Installed>>();
  return *kept;
}

// A share of every started output: it backs the raw Installed::file pointers and is the list
// finish_log_files stops.
std::vector<std::shared_ptr<LogFileOutput>>& kept_outputs() {
  static auto* kept = new std::vector<std::shared_ptr<LogFileOutput>>();
  return *kept;
}

// The returned pointer stays valid for the whole process: the vector holds unique_ptrs, so growing
// it moves only the pointers, and entries are never removed.
const Installed* install(std::unique_ptr<Installed> next) {
  std::lock_guard lock(install_mutex());
  kept_installed().push_back(std::move(next));
  return kept_installed().back().get();
}

// Until init_logging runs, the console output alone with the environment's
// filter, so early lines and the lines of tests still show.
std::atomic<const Installed*>& current() {
  // The language makes this one-time initialisation thread-safe; it passes an empty log_dir, so
  // this first set never has a file output.
  static std::atomic<const Installed*> installed{[] {
    const LogSettings settings = LogSettings::from_environment("", 0, 0);
    return install(std::make_unique<Installed>(
        Installed{LogFilter::from_variable(settings.filter), settings.colours, nullptr}));
  }()};
  return installed;
}

// Unset gives nothing, while a variable set to the empty string gives an empty string, which
// callers treat differently.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void write_console(std::string_view line) {
  // One write of the whole line under the stream's lock: lines of different
  // threads never interleave.
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

}  // namespace

LogSettings LogSettings::from_environment(std::string log_dir, std::uint32_t max_size_mb,
                                          std::uint64_t max_files) {
  LogSettings settings;
  settings.filter = variable(kFilterVariable);
  // Unset or empty NO_COLOR keeps colours; any non-empty value, such as NO_COLOR=1, turns them
  // off.
  const auto no_color = variable("NO_COLOR");
  settings.colours = !no_color || no_color->empty();
  settings.log_dir = std::move(log_dir);
  settings.max_size_mb = max_size_mb;
  settings.max_files = max_files;
  return settings;
}

// The break is appended before writing, so the line and its break go out in one locked write.
void print_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  write_console(text);
}

bool enabled(Level level, std::string_view target) {
  return current().load(std::memory_order_acquire)->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  // Loaded once, so the console and file halves of this line use the same set even if init_logging
  // publishes a new one meanwhile.
  const Installed* installed = current().load(std::memory_order_acquire);
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // When localtime_r fails, a null time makes the console line show "<unknown time>".
  const bool have_local = localtime_r(&seconds, &local) != nullptr;
  write_console(
      format_console_line(level, message, have_local ? &local : nullptr, installed->colours));
  // Only the file line carries the target; it is formatted in UTC from the same instant.
  if (installed->file) installed->file->submit(format_file_line(level, target, message, now));
}

std::optional<LogFlushGuard> init_logging(const LogSettings& settings) {
  auto next = std::make_unique<Installed>(
      Installed{LogFilter::from_variable(settings.filter), settings.colours, nullptr});
  std::optional<LogFlushGuard> guard;
  // With an empty log_dir no file output is made and the returned optional stays empty.
  if (!settings.log_dir.empty()) {
    auto writer =
        create_rotating_log_writer(settings.log_dir, settings.max_size_mb, settings.max_files);
    // An unopenable log directory only warns; the new set is still installed, with console output
    // alone.
    if (auto* error = std::get_if<std::error_code>(&writer)) {
      std::fprintf(stderr, "Warning: could not initialize log file in '%s': %s\n",
                   settings.log_dir.c_str(), os_error_text(*error).c_str());
    } else {
      std::shared_ptr<LogFileOutput> output;
      try {
        output = LogFileOutput::start(std::get<RotatingLogWriter>(std::move(writer)),
                                      kFileQueueCapacity);
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed to start the log writer thread: %s\n",
                     os_error_text(e.code()).c_str());
        // A writer thread that cannot start ends the process with status 1.
        std::exit(1);
      }
      {
        std::lock_guard lock(install_mutex());
        kept_outputs().push_back(output);
      }
      next->file = output.get();
      guard.emplace(std::move(output));
    }
  }
  // Published only after next->file is set, so any thread that sees the new set also sees its file
  // pointer.
  current().store(install(std::move(next)), std::memory_order_release);
  return guard;
}

void finish_log_files() {
  // The list is copied under the lock and stopped outside it, because each stop may wait up to 1.1
  // s; stopping an already stopped output returns at once.
  std::vector<std::shared_ptr<LogFileOutput>> outputs;
  {
    std::lock_guard lock(install_mutex());
    outputs = kept_outputs();
  }
  for (const auto& output : outputs) output->stop();
}

LogFlushGuard::LogFlushGuard(std::shared_ptr<LogFileOutput> output) : output_(std::move(output)) {}
LogFlushGuard::LogFlushGuard(LogFlushGuard&&) noexcept = default;
// The output this guard already holds is stopped before the other's is taken over.
LogFlushGuard& LogFlushGuard::operator=(LogFlushGuard&& other) noexcept {
  if (this != &other) {
    release();
    output_ = std::move(other.output_);
  }
  return *this;
}
LogFlushGuard::~LogFlushGuard() { release(); }

void LogFlushGuard::release() {
  // The exchange empties output_ first, so a later destructor or release finds nothing to stop.
  if (output_) std::exchange(output_, nullptr)->stop();
}

}  // namespace qm::log
