#include "main/process_control.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "logging/os_error.hpp"

namespace qm::app {
namespace {

// The running executable, whatever name it was started by.
constexpr const char* kOwnExecutable = "/proc/self/exe";

[[noreturn]] void end_now(int status) {
  log::finish_log_files();
  std::fflush(nullptr);
  // No unwinding: the other threads are still running on what exit() would
  // destroy under them.
  ::_exit(status);
}

[[noreturn]] void replace_process(const std::vector<std::string>& args) {
  log::finish_log_files();
  std::fflush(nullptr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(kOwnExecutable, argv.data());
  // Only a failed exec comes back; the log file is closed, the console
  // still shows it.
  const int error = errno;
  QM_ERROR(log::kRoot, "Failed to restart the server: {}",
           log::os_error_text(std::error_code(error, std::system_category())));
  end_now(1);
}

}  // namespace

std::shared_ptr<const session::ProcessControl> make_process_control(std::span<const std::string> args) {
  auto control = std::make_shared<session::ProcessControl>();
  std::vector<std::string> kept(args.begin(), args.end());
  if (kept.empty()) kept.emplace_back("qm-server");
  control->restart = [kept = std::move(kept)] { replace_process(kept); };
  control->stop = [] { end_now(0); };
  return control;
}

}  // namespace qm::app
