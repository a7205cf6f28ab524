/*
 * The server owns a listening socket on a kernel-chosen loopback port, an acceptor thread and one
 * worker thread per accepted connection. Each worker reads one request, records it, picks a
 * handler by path and lets it write the reply. Handlers and recorded requests are shared between
 * the test thread and the workers under one mutex, so on() may be called while the server runs,
 * and requests() returns a copy. Destruction stops the acceptor and then joins every worker, so a
 * handler that never returns hangs the test.
 */
#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing requests: one
// thread per connection, one request per connection, handlers write the
// response themselves so they can stall or stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names match without regard to case. The first match wins, and a missing header gives an
  // empty string, the same as an empty value.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
};

// Writes to the client; false once the client has gone.
class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}
  bool write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, and
      // the loop resends whatever a partial send left.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A complete response with Content-Length.
  bool respond(int status, std::string_view body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The reason phrase is a fixed placeholder; Content-Length and Connection: close follow any
    // caller headers.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return write(head) && write(body);
  }

 private:
  int fd_;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, ResponseWriter&)>;

  LoopbackHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back into port_ before the
    // acceptor starts.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() {
    // Set first so the acceptor, which wakes at least every 100 ms, leaves its loop.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // Workers are swapped out under the lock and joined without it, since they take the same lock
    // to record requests. The acceptor is already joined, so no new worker can appear.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  std::uint16_t port() const { return port_; }

  // Requests whose path (without query) is `path` go to `handler`; others
  // get a 404 without body.
  void on(std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::move(path)] = std::move(handler);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Copies the whole request list just to count it.
  std::size_t request_count() const { return requests().size(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 100 ms poll timeout bounds how long shutdown waits for the acceptor.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t head_end;
    // Reads until the blank line that ends the head. It gives up after 2 s without data or on
    // close, in which case the request is neither recorded nor answered.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    std::string_view head(data.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    // The target lies between the first and last space, so a request line for /a?b with method GET
    // and version HTTP/1.1 gives /a?b.
    const std::size_t sp2 = request_line.rfind(' ');
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view line = head.substr(pos, end - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // Only leading spaces are dropped from values, and names keep their spelling.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      pos = end + 2;
    }
    const std::string length_text = request.header("Content-Length");
    // Bodies are read by Content-Length only, with the same 2 s idle limit.
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a request counts even if its handler stalls or the
      // client leaves.
      requests_.push_back(request);
      const std::string path = request.target.substr(0, request.target.find('?'));
      // The handler is copied under the lock and called outside it, so a slow handler blocks
      // neither other workers nor on().
      if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
    }
    ResponseWriter writer(fd);
    if (handler) {
      handler(request, writer);
    } else {
      writer.respond(404, "");
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Handler> handlers_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace qm::testing
