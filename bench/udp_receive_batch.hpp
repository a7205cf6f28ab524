#pragma once

// The UDP load tools' receive side: buffers and headers for one recvmmsg
// call of up to kBatch datagrams of 2 KiB each, set up once per thread.

#include <sys/socket.h>
#include <sys/uio.h>

#include <vector>

namespace qm::bench {

struct UdpReceiveBatch {
  static constexpr unsigned kBatch = 64;
  static constexpr std::size_t kDatagram = 2048;

  UdpReceiveBatch() : buffers(kBatch * kDatagram), messages(kBatch), iov(kBatch) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{buffers.data() + i * kDatagram, kDatagram};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  UdpReceiveBatch(const UdpReceiveBatch&) = delete;
  UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

  std::vector<char> buffers;
  std::vector<mmsghdr> messages;
  std::vector<iovec> iov;
};

}  // namespace qm::bench
