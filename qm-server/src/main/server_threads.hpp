#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qm::runtime {
class BlockingPool;
}  // namespace qm::runtime

namespace qm::app {

// The threads of the process: one single-threaded io_context per
// logical processor, over which connections are spread (runtime/
// worker_group.hpp), and a separate pool for blocking work (file system,
// hashing, images). Dropping it stops both: handlers that have not run yet
// are destroyed without running.
class ServerThreads {
 public:
  // `workers` 0: one per logical processor. The error is the system's text.
  static std::variant<std::unique_ptr<ServerThreads>, std::string> build(std::size_t workers = 0);
  ~ServerThreads();
  ServerThreads(const ServerThreads&) = delete;
  ServerThreads& operator=(const ServerThreads&) = delete;

  // The first context: listeners, relays and the server-wide tasks.
  boost::asio::io_context& io();
  runtime::BlockingPool& blocking_pool();
  std::size_t worker_count() const { return workers_.size(); }

 private:
  struct Loops;
  ServerThreads();
  std::unique_ptr<Loops> loops_;
  std::vector<std::thread> workers_;
};

// The wait for shut-down: SIGINT (Ctrl+C) and SIGTERM (service managers) are
// caught from construction until wait() returns; before and after that they
// keep their default handling, which ends the process at once.
class ShutdownWait {
 public:
  enum class Cause { Signal, Stopped };

  explicit ShutdownWait(ServerThreads& runtime);
  ~ShutdownWait();
  ShutdownWait(const ShutdownWait&) = delete;
  ShutdownWait& operator=(const ShutdownWait&) = delete;

  // From any thread: ends the wait without a signal (for example when the
  // network stack has ended).
  void stop();
  // Blocks until a signal arrives or stop() is called, whichever is first.
  // A listener that cannot be installed counts as a signal at once.
  Cause wait();

 private:
  struct State;
  struct Listener;
  std::shared_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qm::app
