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
#include <vector>

#include "logging/os_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/processors.hpp"
#include "runtime/worker_group.hpp"

namespace asio = boost::asio;

namespace qm::app {

namespace {

// An io_context run by exactly one thread. Shut-down of all of them comes
// before the destruction of any: a handler destroyed in one may own an I/O
// object or a wait of another.
class WorkerContext final : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1), work_(get_executor()) {}
  void release_work() { work_.reset(); }
  void shut_down() { shutdown(); }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace

struct ServerThreads::Loops {
  explicit Loops(std::size_t workers, std::size_t blocking_threads) : blocking(blocking_threads) {
    contexts.reserve(workers);
    std::vector<asio::io_context::executor_type> executors;
    for (std::size_t i = 0; i < workers; ++i) {
      contexts.push_back(std::make_unique<WorkerContext>());
      executors.push_back(contexts.back()->get_executor());
    }
    asio::use_service<runtime::WorkerGroup>(*contexts.front()).assign(std::move(executors));
  }
  // The first also runs the listeners and the server-wide tasks.
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  runtime::BlockingPool blocking;
};

ServerThreads::ServerThreads() = default;

std::variant<std::unique_ptr<ServerThreads>, std::string> ServerThreads::build(std::size_t workers) {
  if (workers == 0) workers = runtime::usable_processors();
  // Blocking jobs (password hashes, thumbnails, file copies) wait on the disk
  // or the CPU; twice the workers keeps a burst of them from queueing long.
  const std::size_t blocking_threads = std::max<std::size_t>(4, 2 * workers);
  std::unique_ptr<ServerThreads> runtime(new ServerThreads());
  try {
    runtime->loops_ = std::make_unique<Loops>(workers, blocking_threads);
    runtime->workers_.reserve(workers);
    for (auto& context : runtime->loops_->contexts)
      runtime->workers_.emplace_back([context = context.get()] { context->run(); });
  } catch (const std::system_error& e) {
    return log::os_error_text(e.code());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return runtime;
}

ServerThreads::~ServerThreads() {
  if (!loops_) return;
  for (auto& context : loops_->contexts) context->stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // Jobs already queued still run: half-written files are worse than a
  // slower exit.
  loops_->blocking.shutdown();
  for (auto& context : loops_->contexts) context->shut_down();
}

asio::io_context& ServerThreads::io() { return *loops_->contexts.front(); }
runtime::BlockingPool& ServerThreads::blocking_pool() { return loops_->blocking; }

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
