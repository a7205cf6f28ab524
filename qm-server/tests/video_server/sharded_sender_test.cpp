// The video relay's sharded sends over real loopback UDP: every datagram
// arrives, in queued order per destination, and a flush returns only once
// its bytes are no longer needed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "video_server/sharded_sender.hpp"

namespace qm::video {
namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int size = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  UdpAddress address() const {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    return *UdpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound), length);
  }
  // The next datagram, empty when none came within two seconds.
  std::vector<std::uint8_t> receive() const {
    std::vector<std::uint8_t> buffer(2048);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return buffer;
  }

 private:
  int fd_;
};

struct SendCase {
  const char* name;
  std::size_t threads;
  std::size_t destinations;
  std::size_t per_destination;  // datagrams to each, per flush
  bool over_helpers;            // whether the batch is large enough to share
};

TEST(ShardedSender, EveryDatagramArrivesInOrderPerDestinationAndAFlushReturnsOnceSent) {
  const SendCase cases[] = {
      {"one thread, large batch", 1, 4, 50, false},
      {"small batch on the caller's thread", 4, 3, 10, false},
      {"large batch over helpers", 3, 7, 40, true},
      {"one destination, large batch", 4, 1, 300, true},
      {"more threads than destinations", 4, 2, 150, true},
      {"a batch larger than the largest sent in one go", 3, 9, 500, true},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.over_helpers, c.threads > 1 && c.destinations * c.per_destination >= ShardedSender::kSharedBatch);
    Socket source;
    std::vector<std::unique_ptr<Socket>> sinks;
    for (std::size_t d = 0; d < c.destinations; ++d) sinks.push_back(std::make_unique<Socket>());
    ShardedSender sender(source.fd(), c.threads);
    // Rounds reuse the helpers and the queues.
    for (std::uint8_t round = 0; round < 3; ++round) {
      // Datagram i of destination d carries (round, d, i); interleaved as a
      // relay batch queues them.
      std::vector<std::uint8_t> bytes(c.destinations * c.per_destination * 3);
      for (std::size_t i = 0; i < c.per_destination; ++i) {
        for (std::size_t d = 0; d < c.destinations; ++d) {
          std::uint8_t* datagram = bytes.data() + (i * c.destinations + d) * 3;
          datagram[0] = round;
          datagram[1] = static_cast<std::uint8_t>(d);
          datagram[2] = static_cast<std::uint8_t>(i % 256);
          sender.queue({datagram, 3}, sinks[d]->address());
        }
      }
      const std::size_t total = c.destinations * c.per_destination;
      EXPECT_EQ(sender.queued(), total > ShardedSender::kMaxBatch ? total - ShardedSender::kMaxBatch : total);
      sender.flush();
      EXPECT_EQ(sender.queued(), 0u);
      // Overwritten after the flush, as the relay reads into its buffers
      // again: no datagram may carry these bytes.
      std::fill(bytes.begin(), bytes.end(), 0xFF);
      for (std::size_t d = 0; d < c.destinations; ++d) {
        for (std::size_t i = 0; i < c.per_destination; ++i) {
          const std::vector<std::uint8_t> expected = {round, static_cast<std::uint8_t>(d),
                                                      static_cast<std::uint8_t>(i % 256)};
          ASSERT_EQ(sinks[d]->receive(), expected) << "destination " << d << ", datagram " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm::video
