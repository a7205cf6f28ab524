#include "main/orderly_stop.hpp"

#include "logging/log.hpp"

namespace qm::app {

int orderly_stop(const ShutdownOutcome& outcome, const std::function<void()>& close_database) {
  int status = 0;
  if (outcome.cause == ShutdownOutcome::Cause::CtrlC) {
    QM_INFO(log::kRoot, "Ctrl+C received, shutting down...");
  } else if (!outcome.network.ok()) {
    QM_ERROR(log::kRoot, "Network stack error: {}", outcome.network.error());
    // A server without its gateway has failed, whatever the stop does next.
    status = 1;
  }
  QM_INFO(log::kRoot, "Shutting down core systems...");
  if (close_database) close_database();
  QM_INFO(log::kRoot, "Database connection closed. Goodbye!");
  return status;
}

}  // namespace qm::app
