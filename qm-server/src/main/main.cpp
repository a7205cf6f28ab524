#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "main/config/server_config.hpp"
#include "main/server_threads.hpp"
#include "main/server.hpp"

int main(int argc, char** argv) {
  // A peer that closes its socket must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto built = qm::app::ServerThreads::build();
  if (const auto* error = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "Failed building the ServerThreads: %s\n", error->c_str());
    return 1;
  }
  auto runtime = std::get<std::unique_ptr<qm::app::ServerThreads>>(std::move(built));

  const std::vector<std::string> args(argv, argv + argc);
  auto outcome = qm::app::run_server(*runtime, args, qm::config::process_environment());
  // Stops every task still running before the process reports and exits.
  runtime.reset();
  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().c_str());
    return 1;
  }
  return *outcome;
}
