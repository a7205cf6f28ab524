#include "main/server_threads.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>

#include "logging/os_error.hpp"
#include "runtime/blocking_pool.hpp"

namespace asio = boost::asio;

namespace qm::app {

struct ServerThreads::Contexts {
  explicit Contexts(std::size_t workers, std::size_t blocking_threads)
      : io(static_cast<int>(workers)), work(io.get_executor()), blocking(blocking_threads) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  runtime::BlockingPool blocking;
};

ServerThreads::ServerThreads() = default;

std::variant<std::unique_ptr<ServerThreads>, std::string> ServerThreads::build(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // Blocking jobs (password hashes, thumbnails, file copies) wait on the disk
  // or the CPU; twice the workers keeps a burst of them from queueing long.
  const std::size_t blocking_threads = std::max<std::size_t>(4, 2 * workers);
  std::unique_ptr<ServerThreads> runtime(new ServerThreads());
  try {
    runtime->contexts_ = std::make_unique<Contexts>(workers, blocking_threads);
    runtime->workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
      runtime->workers_.emplace_back([contexts = runtime->contexts_.get()] { contexts->io.run(); });
  } catch (const std::system_error& e) {
    return log::os_error_text(e.code());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return runtime;
}

ServerThreads::~ServerThreads() {
  if (!contexts_) return;
  contexts_->io.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // Jobs already queued still run: half-written files are worse than a
  // slower exit.
  contexts_->blocking.shutdown();
}

asio::io_context& ServerThreads::io() { return contexts_->io; }
runtime::BlockingPool& ServerThreads::blocking_pool() { return contexts_->blocking; }

struct ShutdownWait::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Cause> cause;

  void finish(Cause c) {
    {
      std::lock_guard lock(mutex);
      if (!cause) cause = c;
    }
    changed.notify_all();
  }
};

struct ShutdownWait::Listener {
  explicit Listener(asio::io_context& io) : signals(io) {}
  asio::signal_set signals;
};

ShutdownWait::ShutdownWait(ServerThreads& runtime)
    : state_(std::make_shared<State>()), listener_(std::make_unique<Listener>(runtime.io())) {
  boost::system::error_code error;
  listener_->signals.add(SIGINT, error);
  if (!error) listener_->signals.add(SIGTERM, error);
  if (error) {
    state_->finish(Cause::Signal);
    return;
  }
  listener_->signals.async_wait([state = state_](const boost::system::error_code& ec, int) {
    if (!ec) state->finish(Cause::Signal);
  });
}

ShutdownWait::~ShutdownWait() = default;

void ShutdownWait::stop() { state_->finish(Cause::Stopped); }

ShutdownWait::Cause ShutdownWait::wait() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->cause.has_value(); });
  const Cause cause = *state_->cause;
  lock.unlock();
  // Removing the listener gives the signals back their default handling; its
  // handler, if still pending, runs later with its own share of the state.
  listener_.reset();
  return cause;
}

}  // namespace qm::app
