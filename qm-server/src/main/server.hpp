#pragma once

#include <span>
#include <string>

#include "base/result.hpp"
#include "main/config/server_config.hpp"
#include "main/server_threads.hpp"

namespace qm::app {

// The server's main sequence on the calling thread: configuration, logging,
// the start-up steps one after the other, serving until Ctrl+C or the end of
// the network stack, and the orderly shut-down. The value is the exit status
// of a run that ended on its own terms (0; 1 when the network stack failed;
// 0 or 2 after help, version or a usage error); the error is the text of a
// failed start-up step, which main reports.
Result<int, std::string> run_server(ServerThreads& runtime, std::span<const std::string> args,
                                    const config::Environment& env);

}  // namespace qm::app
