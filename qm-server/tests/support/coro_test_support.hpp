#pragma once

#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::test {

// Coroutines on one io_context served by several threads, the way the server
// runs them. run() returns when every coroutine has finished and rethrows
// the first exception one of them raised.
class ThreadedContext {
 public:
  void spawn(boost::asio::awaitable<void> task) { spawn_on(io.get_executor(), std::move(task)); }

  // Coroutines that race waits against each other (operator|| and the like)
  // run on a strand: Asio's cancellation signals are not thread-safe.
  void spawn_on_strand(boost::asio::awaitable<void> task) {
    spawn_on(boost::asio::make_strand(io), std::move(task));
  }

  template <class Executor>
  void spawn_on(Executor executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(executor, std::move(task), [this](std::exception_ptr error) {
      if (!error) return;
      std::lock_guard lock(mutex_);
      if (!first_error_) first_error_ = error;
    });
  }

  void run(int threads = 4) {
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back([this] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    io.restart();
    std::lock_guard lock(mutex_);
    if (first_error_) std::rethrow_exception(std::exchange(first_error_, nullptr));
  }

  boost::asio::io_context io;

 private:
  std::mutex mutex_;
  std::exception_ptr first_error_;
};

// Gives other coroutines a turn, and a chance to run on another thread.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace qm::test
