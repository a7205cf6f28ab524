#pragma once

// The UDP load tools' receive side: buffers and headers for one recvmmsg
// call of up to kBatch datagrams of 2 KiB each, set up once per thread.
//
// Coalesced (the sockets opted into UDP_GRO): the kernel hands a run that a
// sender passed as one segmented send over in one piece, with its segment
// size, instead of cutting it into datagrams on the receive path. On the
// loopback that cutting is charged to the sender's thread, while over a
// network the sender's device does it; coalesced receivers show what the
// sender itself pays. for_each_datagram gives the same datagrams either way.

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace qm::bench {

struct UdpReceiveBatch {
  static constexpr unsigned kBatch = 64;
  static constexpr std::size_t kDatagram = 2048;
  static constexpr std::size_t kCoalesced = 65'536;

  explicit UdpReceiveBatch(bool coalesced = false)
      : size(coalesced ? kCoalesced : kDatagram),
        buffers(kBatch * size),
        messages(kBatch),
        iov(kBatch),
        controls(coalesced ? kBatch * kControl : 0) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = iovec{buffers.data() + i * size, size};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    prepare();
  }
  UdpReceiveBatch(const UdpReceiveBatch&) = delete;
  UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

  // Lets the socket's runs arrive coalesced.
  static void coalesce(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  }

  // Before each recvmmsg: the kernel overwrites the control lengths.
  void prepare() {
    if (controls.empty()) return;
    for (unsigned i = 0; i < kBatch; ++i) {
      messages[i].msg_hdr.msg_control = controls.data() + i * kControl;
      messages[i].msg_hdr.msg_controllen = kControl;
    }
  }

  // Calls f(std::string_view) for each datagram of received message i.
  template <class F>
  void for_each_datagram(unsigned i, F&& f) const {
    const char* data = static_cast<const char*>(iov[i].iov_base);
    const std::size_t length = messages[i].msg_len;
    std::size_t segment = length;
    if (!controls.empty()) {
      const msghdr& header = messages[i].msg_hdr;
      for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int value = 0;
          std::memcpy(&value, CMSG_DATA(c), sizeof value);
          if (value > 0) segment = static_cast<std::size_t>(value);
        }
      }
    }
    if (length == 0) {
      f(std::string_view(data, 0));
      return;
    }
    for (std::size_t at = 0; at < length; at += segment) f(std::string_view(data + at, std::min(segment, length - at)));
  }

  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(int));
  std::size_t size;
  std::vector<char> buffers;
  std::vector<mmsghdr> messages;
  std::vector<iovec> iov;
  std::vector<char> controls;
};

}  // namespace qm::bench
