#pragma once

// The last steps of the process: why it stops, the database closed, the
// goodbye line and the exit status.

#include <functional>

#include "network/network_stack.hpp"

namespace qm::app {

// Why the shut-down wait ended.
struct ShutdownOutcome {
  enum class Cause { NetworkStack, CtrlC };
  Cause cause = Cause::CtrlC;
  net::NetworkResult network;  // the network stack's result when it ended first
};

// The orderly stop: logs why the server stops, closes the database pool
// through the callback (which returns once every connection is closed), logs
// the goodbye line and returns the process exit status: 0 after Ctrl+C or a
// clean end, 1 when the network stack failed.
int orderly_stop(const ShutdownOutcome& outcome, const std::function<void()>& close_database);

}  // namespace qm::app
