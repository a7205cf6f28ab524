#pragma once

// Restarting and stopping the process on an administrator's request: the
// ways out that start-up hands to the request handling.

#include <memory>
#include <span>
#include <string>

#include "session/app_state.hpp"

namespace qm::app {

// `args` as the process was started, the program name first. A restart
// replaces the process with the running executable and these arguments
// (every descriptor the server opens is closed on exec, so the new process
// binds the same ports afresh).
std::shared_ptr<const session::ProcessControl> make_process_control(std::span<const std::string> args);

}  // namespace qm::app
