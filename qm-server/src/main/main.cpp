#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "main/config/server_config.hpp"
#include "runtime/allocator.hpp"
#include "main/server_threads.hpp"
#include "main/server.hpp"

namespace {

// Every client connection holds a descriptor: the usual soft limit (1024)
// would refuse clients long before the machine's own limit does. A failure
// leaves the limit as it was.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its socket must cost one failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  qm::runtime::tune_allocator();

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
