#pragma once

// A real server on a loopback port inside the test process, and small
// clients: raw sockets and the curl / nghttp command-line tools.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "network/network_stack.hpp"
#include "runtime/worker_group.hpp"

namespace qm::net::test {

// A port that was free a moment ago (bind to port 0, read it back).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A port free on the IPv6 loopback, or nothing where the machine has no ::1
// (IPv6 disabled, or a container without it).
inline std::optional<std::uint16_t> free_ipv6_loopback_port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) return std::nullopt;
  return ntohs(addr.sin6_port);
}

// A connected loopback socket, or -1.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sends raw bytes and reads until the peer closes (or 10 s pass); with
// `half_close`, ends the sending side after the bytes.
inline std::string raw_exchange(std::uint16_t port, const std::string& request, bool half_close = false) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The network stack running on its own io_context with a few threads.
class TestServer {
 public:
  // With `one_thread_workers`, connections are served on that many
  // contexts of one thread each, as the server binary serves them (which
  // some paths depend on); else on strands of the three-thread context.
  explicit TestServer(std::size_t one_thread_workers = 0) : work_(io_.get_executor()) {
    if (one_thread_workers > 0) {
      std::vector<boost::asio::io_context::executor_type> executors;
      for (std::size_t i = 0; i < one_thread_workers; ++i) {
        workers_.push_back(std::make_unique<Context>(1));
        worker_work_.emplace_back(workers_.back()->get_executor());
        executors.push_back(workers_.back()->get_executor());
      }
      boost::asio::use_service<runtime::WorkerGroup>(io_).assign(std::move(executors));
      for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->run(); });
    }
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    for (auto& worker : workers_) worker->stop();
    for (auto& t : threads_) t.join();
    // Every context shuts down before any is destroyed: a handler destroyed
    // in one may own an I/O object or a wait of another.
    for (auto& worker : workers_) worker->shut_down();
    io_.shut_down();
  }

  // Starts run_network_stack; its result arrives in `result`.
  void start(NetworkOptions options, Router router) {
    start_network_stack(io_, std::move(options), std::move(router), nullptr,
                        [this](NetworkResult r) { result_.set_value(std::move(r)); });
  }

  // The stack's result, when it ends within the time given.
  std::optional<NetworkResult> result_within(std::chrono::milliseconds wait) {
    auto future = result_.get_future();
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  boost::asio::io_context& io() { return io_; }

 private:
  class Context final : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };

  // Destroyed after the listeners' context.
  std::vector<std::unique_ptr<Context>> workers_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> worker_work_;
  Context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::promise<NetworkResult> result_;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/qm-net-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace qm::net::test
