#pragma once

// A peer's UDP address in the kernel's own form, ready for sendto and
// compared the way the video relay admits senders.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include <boost/asio/ip/udp.hpp>

namespace qm::video {

class UdpAddress {
 public:
  UdpAddress() = default;

  // None for a family other than IPv4 and IPv6, or a length too short for it.
  static std::optional<UdpAddress> from_sockaddr(const sockaddr* address, socklen_t length) {
    UdpAddress out;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      std::memcpy(&out.storage_.v4, address, sizeof(sockaddr_in));
      out.length_ = sizeof(sockaddr_in);
      return out;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      std::memcpy(&out.storage_.v6, address, sizeof(sockaddr_in6));
      out.length_ = sizeof(sockaddr_in6);
      return out;
    }
    return std::nullopt;
  }

  static UdpAddress from_endpoint(const boost::asio::ip::udp::endpoint& endpoint) {
    return *from_sockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }

  boost::asio::ip::udp::endpoint endpoint() const {
    boost::asio::ip::udp::endpoint out;
    std::memcpy(out.data(), &storage_, length_);
    return out;
  }

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return length_; }

  // Same family, IP address and port; for IPv6 also the flow information and
  // the scope id. Padding bytes do not count.
  friend bool operator==(const UdpAddress& a, const UdpAddress& b) {
    if (a.length_ != b.length_) return false;
    if (a.length_ == sizeof(sockaddr_in))
      return a.storage_.v4.sin_family == b.storage_.v4.sin_family &&
             a.storage_.v4.sin_port == b.storage_.v4.sin_port &&
             a.storage_.v4.sin_addr.s_addr == b.storage_.v4.sin_addr.s_addr;
    if (a.length_ == sizeof(sockaddr_in6))
      return a.storage_.v6.sin6_family == b.storage_.v6.sin6_family &&
             a.storage_.v6.sin6_port == b.storage_.v6.sin6_port &&
             a.storage_.v6.sin6_flowinfo == b.storage_.v6.sin6_flowinfo &&
             a.storage_.v6.sin6_scope_id == b.storage_.v6.sin6_scope_id &&
             std::memcmp(&a.storage_.v6.sin6_addr, &b.storage_.v6.sin6_addr, sizeof(in6_addr)) == 0;
    return true;  // both empty
  }

 private:
  union Storage {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } storage_{};
  socklen_t length_ = 0;
};

}  // namespace qm::video
