// The relays' batched sends over real loopback UDP: segmented sends arrive as
// separate, byte-identical datagrams in per-destination order; runs are cut
// where sizes and the kernel's limits say; the one-by-one path (forced, or
// after the kernel refuses a segmented send) delivers the same.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "udp/batch_sender.hpp"

namespace qm::udp {
namespace {

class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int size = 4 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t length = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  // Everything queued on the socket, one entry per datagram. Loopback
  // delivery is done by the time the send returns.
  std::vector<std::vector<std::uint8_t>> drain() const {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buffer(70'000);
    while (true) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0) break;
      out.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return out;
  }

 private:
  int fd_;
  sockaddr_in address_{};
};

// Datagram `n`: `size` bytes that no other datagram of the test shares.
std::vector<std::uint8_t> datagram_bytes(std::size_t n, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(n * 31 + i * 7 + (i >> 8));
  if (size >= 2) {
    bytes[0] = static_cast<std::uint8_t>(n);
    bytes[1] = static_cast<std::uint8_t>(n >> 8);
  }
  return bytes;
}

struct Planned {
  std::size_t destination;
  std::size_t size;
};

struct RunCase {
  const char* name;
  std::vector<Planned> datagrams;  // in the order added
  std::uint64_t messages;          // kernel messages when segmenting
  std::uint64_t segmented;
};

std::vector<Planned> repeat(std::size_t destination, std::size_t size, std::size_t count) {
  return std::vector<Planned>(count, Planned{destination, size});
}

const std::vector<RunCase>& run_cases() {
  static const std::vector<RunCase> cases = {
      {"one destination, equal sizes", repeat(0, 700, 10), 1, 1},
      {"destinations interleaved", {{0, 500}, {1, 500}, {0, 500}, {1, 500}, {0, 500}, {1, 500}}, 2, 2},
      // A shorter datagram may end a run; a longer one starts the next.
      {"mixed sizes",
       {{0, 300}, {0, 300}, {0, 300}, {0, 200}, {0, 300}, {0, 300}, {0, 400}, {1, 100}, {1, 200}, {1, 200}},
       5, 3},
      {"single datagrams", {{0, 100}, {1, 100}, {2, 100}}, 3, 0},
      {"past the segment limit", repeat(0, 100, 150), 3, 3},
      {"past the byte limit", repeat(0, 1400, 60), 2, 2},
      // Empty datagrams stay datagrams of their own.
      {"empty datagrams", {{0, 0}, {0, 0}, {0, 100}, {0, 100}, {0, 0}}, 4, 1},
      {"large datagrams alone", {{0, 40'000}, {0, 40'000}, {1, 65'000}}, 3, 0},
  };
  return cases;
}

// Sends the case through `sender` (on `from`) and checks what each
// destination got: the same datagrams, byte for byte, in the order added.
void send_and_check(const RunCase& c, BatchSender& sender) {
  std::size_t destinations = 0;
  for (const Planned& p : c.datagrams) destinations = std::max(destinations, p.destination + 1);
  std::vector<std::unique_ptr<LoopbackSocket>> to;
  for (std::size_t d = 0; d < destinations; ++d) to.push_back(std::make_unique<LoopbackSocket>());
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::vector<std::vector<std::uint8_t>>> expected(destinations);
  for (std::size_t n = 0; n < c.datagrams.size(); ++n) {
    bytes.push_back(datagram_bytes(n, c.datagrams[n].size));
    expected[c.datagrams[n].destination].push_back(bytes.back());
  }
  for (std::size_t n = 0; n < c.datagrams.size(); ++n)
    sender.add(to[c.datagrams[n].destination]->address(), sizeof(sockaddr_in), bytes[n].data(), bytes[n].size());
  ASSERT_EQ(sender.send(), BatchSender::Progress::Done);
  EXPECT_TRUE(sender.empty());
  for (std::size_t d = 0; d < destinations; ++d) EXPECT_EQ(to[d]->drain(), expected[d]) << "destination " << d;
}

class BatchSenderRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(BatchSenderRuns, SegmentedSendsArriveAsTheSameDatagramsInOrder) {
  const RunCase& c = GetParam();
  LoopbackSocket from;
  BatchSender sender(from.fd());
  // A kernel without the offload is served one by one, which the cases
  // below cover; what is checked here needs it.
  if (!sender.segmenting()) GTEST_SKIP() << "this kernel has no UDP segmentation offload";
  send_and_check(c, sender);
  EXPECT_EQ(sender.counts().datagrams, c.datagrams.size());
  EXPECT_EQ(sender.counts().messages, c.messages);
  EXPECT_EQ(sender.counts().segmented, c.segmented);
  // The sender is reused: a second batch is planned afresh.
  send_and_check(c, sender);
  EXPECT_EQ(sender.counts().messages, 2 * c.messages);
}

TEST_P(BatchSenderRuns, OneByOneWhenSegmentationIsOff) {
  const RunCase& c = GetParam();
  LoopbackSocket from;
  BatchSender sender(from.fd(), Segmentation::Off);
  EXPECT_FALSE(sender.segmenting());
  send_and_check(c, sender);
  EXPECT_EQ(sender.counts().messages, c.datagrams.size());
  EXPECT_EQ(sender.counts().segmented, 0u);
}

TEST_P(BatchSenderRuns, OneByOneWhenTheKernelRefusesSegmentedSends) {
  const RunCase& c = GetParam();
  LoopbackSocket from;
  // A socket that sends without UDP checksums cannot have them offloaded:
  // the kernel refuses its segmented sends.
  const int on = 1;
  ASSERT_EQ(::setsockopt(from.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  BatchSender sender(from.fd());
  send_and_check(c, sender);
  EXPECT_EQ(sender.counts().messages, c.datagrams.size());
  EXPECT_EQ(sender.counts().segmented, 0u);
  send_and_check(c, sender);
  EXPECT_EQ(sender.counts().segmented, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchSenderRuns, ::testing::ValuesIn(run_cases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

TEST(BatchSender, ARefusedDestinationDoesNotStopTheOthers) {
  LoopbackSocket from;
  LoopbackSocket a;
  LoopbackSocket b;
  sockaddr_in nowhere{};  // port 0: the kernel refuses to send there
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<std::uint8_t> bytes = datagram_bytes(1, 200);
  BatchSender sender(from.fd());
  for (int i = 0; i < 3; ++i) {
    sender.add(a.address(), sizeof(sockaddr_in), bytes.data(), bytes.size());
    sender.add(reinterpret_cast<const sockaddr*>(&nowhere), sizeof nowhere, bytes.data(), bytes.size());
    sender.add(b.address(), sizeof(sockaddr_in), bytes.data(), bytes.size());
  }
  int refusals = 0;
  for (BatchSender::Progress p = sender.send(); p != BatchSender::Progress::Done; p = sender.send()) {
    ASSERT_EQ(p, BatchSender::Progress::Refused);
    EXPECT_EQ(sender.refused().to, reinterpret_cast<const sockaddr*>(&nowhere));
    EXPECT_EQ(sender.refused().error, EINVAL);
    ++refusals;
  }
  EXPECT_GE(refusals, 1);
  EXPECT_EQ(a.drain().size(), 3u);
  EXPECT_EQ(b.drain().size(), 3u);
}

}  // namespace
}  // namespace qm::udp
