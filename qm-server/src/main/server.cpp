#include "main/server.hpp"

#include <cstdio>

#include "lib/version.hpp"
#include "main/logging/log.hpp"

namespace qm::app {

Result<int, std::string> run_server(Runtime& runtime, std::span<const std::string> args,
                                    const config::Environment& env) {
  auto parsed = config::parse_server_config(args, env);
  if (const auto* exit = std::get_if<config::ConfigExit>(&parsed)) {
    std::fputs(exit->stdout_text.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(exit->stderr_text.c_str(), stderr);
    return exit->status;
  }
  const config::ServerConfig config = std::get<config::ServerConfig>(std::move(parsed));

  // Released last, after the goodbye line, so the log file receives it.
  std::optional<log::LogFlushGuard> log_guard =
      log::init_logging(log::LogSettings::from_environment(config.log_dir, config.log_max_size_mb,
                                                           config.log_max_files));
  QM_INFO(log::kRoot, "Starting Quillmesh server v{}", kServerVersion);

  ShutdownWait shutdown(runtime);
  switch (shutdown.wait()) {
    case ShutdownWait::Cause::Signal:
      QM_INFO(log::kRoot, "Ctrl+C received, shutting down...");
      break;
    case ShutdownWait::Cause::Stopped:
      break;
  }
  QM_INFO(log::kRoot, "Shutting down core systems...");
  QM_INFO(log::kRoot, "Database connection closed. Goodbye!");
  return 0;
}

}  // namespace qm::app
