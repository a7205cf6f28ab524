#pragma once

// Pieces every WebSocket load tool needs: client threads over one
// io_context, the descriptor limit raised for thousands of connections, and
// a polled wait with a time limit.

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qm::bench {

// A plain thread pool over one io_context; `name` labels the threads for
// profilers.
class ClientThreads {
 public:
  explicit ClientThreads(int threads, const char* name = "load-client") : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, name] {
        ::pthread_setname_np(::pthread_self(), name);
        io_.run();
      });
  }
  ~ClientThreads() { stop(); }
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;

  void stop() {
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The soft descriptor limit up to the hard one.
inline void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Polls `done` every 5 ms; false when `limit` passes first.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qm::bench
