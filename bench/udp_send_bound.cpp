// The machine's bound for the relays: what one thread pays in the kernel per
// UDP datagram sent over the loopback with sendmmsg, with no relay work at
// all. A sending thread cycles through --destinations loopback sockets, one
// sendmmsg per --batch datagrams of --size bytes, with at most --window
// datagrams not yet received (so that nothing is dropped and the figure is
// the cost of delivered datagrams); receiver threads drain the sockets.
//
//   udp_send_bound [--destinations=49] [--size=741] [--batch=49] [--seconds=5]
//                  [--receivers=2] [--wait=0] [--senders=1]
//
// --wait=0: the receivers poll their sockets, with a short sleep when all are
// empty, so that no wake-up of a sleeping receiver is charged to the sender;
// --wait=1: they sleep in epoll_wait, and the sender pays for waking them (on
// the loopback the receive path runs in the sender's system call); --wait=2:
// they poll epoll_wait for the sockets with data, with a short sleep when
// none has any (the cheapest receivers that charge the sender no wake-up).
// --senders=N: N sending threads, each with its own socket and its own share
// of the destinations (how far spreading sends over threads scales), each
// with its own socket, or all on one with --shared-socket=1 (as the relay's
// send threads are).
//
// Reports the datagrams per second delivered and the senders' CPU time per
// datagram (the sending threads' own clocks).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "options.hpp"
#include "udp_receive_batch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int destinations = 49;
  int size = 741;
  int batch = 49;
  int seconds = 5;
  int receivers = 2;
  int wait = 0;
  int senders = 1;
  int window = 64 * 49;
  int shared_socket = 0;
};

Options parse_options(int argc, char** argv) {
  using qm::bench::int_option;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (int_option(arg, "--destinations", o.destinations, 1) || int_option(arg, "--size", o.size, 1) ||
        int_option(arg, "--batch", o.batch, 1) || int_option(arg, "--seconds", o.seconds, 1) ||
        int_option(arg, "--receivers", o.receivers, 1) || int_option(arg, "--wait", o.wait) ||
        int_option(arg, "--senders", o.senders, 1) || int_option(arg, "--window", o.window, 1) ||
        int_option(arg, "--shared-socket", o.shared_socket))
      continue;
    std::fprintf(stderr, "unknown option %s\n", argv[i]);
    std::exit(2);
  }
  o.batch = std::min(o.batch, 1024);
  return o;
}

double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int loopback_socket(sockaddr_in& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    std::perror("socket");
    std::exit(1);
  }
  return fd;
}

struct alignas(64) Counter {
  std::atomic<std::uint64_t> value{0};
};

void receive_loop(const std::vector<int>& fds, int wait, Counter& received,
                  const std::atomic<bool>& stop) {
  constexpr unsigned kBatch = qm::bench::UdpReceiveBatch::kBatch;
  qm::bench::UdpReceiveBatch batch;
  auto& messages = batch.messages;
  auto drain = [&](int fd) {
    bool any = false;
    for (;;) {
      const int got = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) return any;
      any = true;
      received.value.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
  };
  if (wait == 0) {
    while (!stop.load(std::memory_order_relaxed)) {
      bool any = false;
      for (int fd : fds) any = drain(fd) || any;
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : fds) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  }
  std::vector<epoll_event> events(fds.size());
  while (!stop.load(std::memory_order_relaxed)) {
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait == 1 ? 50 : 0);
    for (int e = 0; e < ready; ++e) drain(events[e].data.fd);
    if (wait == 2 && ready <= 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  ::close(epoll);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);

  std::vector<int> fds(static_cast<std::size_t>(o.destinations));
  std::vector<sockaddr_in> addresses(fds.size());
  for (std::size_t d = 0; d < fds.size(); ++d) fds[d] = loopback_socket(addresses[d]);

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Counter>> received;
  std::vector<std::thread> receivers;
  for (int r = 0; r < o.receivers; ++r) {
    std::vector<int> mine;
    for (std::size_t d = static_cast<std::size_t>(r); d < fds.size(); d += static_cast<std::size_t>(o.receivers))
      mine.push_back(fds[d]);
    received.push_back(std::make_unique<Counter>());
    receivers.emplace_back([mine, wait = o.wait, &count = *received.back(), &stop] {
      receive_loop(mine, wait, count, stop);
    });
  }
  auto total_received = [&] {
    std::uint64_t sum = 0;
    for (const auto& r : received) sum += r->value.load(std::memory_order_relaxed);
    return sum;
  };

  std::vector<char> payload(static_cast<std::size_t>(o.size), 'x');
  iovec payload_iov{payload.data(), payload.size()};
  std::vector<std::unique_ptr<Counter>> sent;
  std::vector<std::thread> senders;
  const auto window = static_cast<std::uint64_t>(o.window);
  sockaddr_in shared_address{};
  const int shared_fd = o.shared_socket ? loopback_socket(shared_address) : -1;
  for (int s = 0; s < o.senders; ++s) {
    sent.push_back(std::make_unique<Counter>());
    senders.emplace_back([&, s, &count = *sent.back()] {
      sockaddr_in own{};
      const int fd = shared_fd >= 0 ? shared_fd : loopback_socket(own);
      // This sender's share of the destinations, cycled through in batches.
      std::vector<mmsghdr> messages;
      for (std::size_t d = static_cast<std::size_t>(s); d < addresses.size(); d += static_cast<std::size_t>(o.senders)) {
        mmsghdr m{};
        m.msg_hdr.msg_name = &addresses[d];
        m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        m.msg_hdr.msg_iov = &payload_iov;
        m.msg_hdr.msg_iovlen = 1;
        messages.push_back(m);
      }
      const std::size_t share = messages.size();
      while (messages.size() < share + static_cast<std::size_t>(o.batch)) messages.push_back(messages[messages.size() - share]);
      std::size_t next = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::uint64_t all_sent = 0;
        for (const auto& c : sent) all_sent += c->value.load(std::memory_order_relaxed);
        if (all_sent - std::min(all_sent, total_received()) + static_cast<std::uint64_t>(o.batch) > window) {
          // Sleeping, not spinning: the sender's clock counts its sends only.
          std::this_thread::sleep_for(std::chrono::microseconds(10));
          continue;
        }
        const int done = ::sendmmsg(fd, messages.data() + next, static_cast<unsigned>(o.batch), MSG_DONTWAIT);
        if (done <= 0) continue;
        count.value.fetch_add(static_cast<std::uint64_t>(done), std::memory_order_relaxed);
        next = (next + static_cast<std::size_t>(done)) % share;
      }
      if (fd != shared_fd) ::close(fd);
    });
  }
  auto clocks_of = [](std::vector<std::thread>& threads) {
    std::vector<clockid_t> clocks(threads.size());
    for (std::size_t t = 0; t < threads.size(); ++t) ::pthread_getcpuclockid(threads[t].native_handle(), &clocks[t]);
    return clocks;
  };
  auto cpu_of = [](const std::vector<clockid_t>& clocks) {
    double sum = 0;
    for (clockid_t c : clocks) sum += thread_cpu_seconds(c);
    return sum;
  };
  const std::vector<clockid_t> sender_clocks = clocks_of(senders);
  const std::vector<clockid_t> receiver_clocks = clocks_of(receivers);

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  const std::uint64_t before = total_received();
  const double cpu_before = cpu_of(sender_clocks);
  const double receivers_before = cpu_of(receiver_clocks);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_of(sender_clocks) - cpu_before;
  const double receivers_cpu = cpu_of(receiver_clocks) - receivers_before;
  const std::uint64_t delivered = total_received() - before;
  stop = true;
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();

  std::printf("bare sendmmsg: %d sender(s)%s, %d destinations, %d-byte datagrams, %d per call, receivers %s\n",
              o.senders, o.shared_socket ? " on one socket" : "", o.destinations, o.size, o.batch,
              o.wait == 0 ? "poll" : o.wait == 1 ? "sleep in epoll_wait" : "poll epoll_wait");
  std::printf("delivered %.0f datagrams/s; senders' CPU %.1f%% of one core, %.0f ns per datagram\n",
              static_cast<double>(delivered) / elapsed, 100.0 * cpu / elapsed,
              delivered ? cpu * 1e9 / static_cast<double>(delivered) : 0.0);
  std::printf("receivers' CPU %.1f%% of one core, %.0f ns per datagram\n", 100.0 * receivers_cpu / elapsed,
              delivered ? receivers_cpu * 1e9 / static_cast<double>(delivered) : 0.0);
  for (int fd : fds) ::close(fd);
  return 0;
}
