// Plans a batch into per-destination runs and passes them to the kernel.

#include "udp/batch_sender.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qm::udp {

namespace {

// The kernel takes at most this many messages in one sendmmsg (UIO_MAXIOV).
constexpr std::size_t kSendCallLimit = 1024;
// Marks the end of a destination's chain through Pending::next.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Only a hash input: equal destinations give equal keys, and colliding keys are told apart by
// same_destination. Unknown families key on the family alone.
std::uint64_t destination_key(const sockaddr* to) {
  if (to->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(to);
    return (static_cast<std::uint64_t>(v4->sin_addr.s_addr) << 16) ^ v4->sin_port;
  }
  if (to->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(to);
    std::uint64_t halves[2];
    std::memcpy(halves, &v6->sin6_addr, sizeof halves);
    return (halves[0] ^ halves[1] ^ v6->sin6_scope_id) * 31 + v6->sin6_port;
  }
  return to->sa_family;
}


// A kernel without the offload would ignore the control message and send
// the run as one long datagram: it is used only where the kernel knows the
// socket option (both came in the same release).
bool kernel_segments(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  // Succeeds only where the kernel knows the option; the value read is not used.
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

}  // namespace

// IPv4 and IPv6 compare fields, so padding bytes play no part; other families compare the whole
// address bytes and need equal sizes.
bool same_destination(const sockaddr* a, socklen_t a_size, const sockaddr* b, socklen_t b_size) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return a_size == b_size && std::memcmp(a, b, a_size) == 0;
}

// The offload is probed once per socket; Segmentation::Off never segments.
BatchSender::BatchSender(int fd, Segmentation segmentation)
    : fd_(fd), segmenting_(segmentation == Segmentation::Auto && kernel_segments(fd)) {}

void BatchSender::add(const sockaddr* to, socklen_t to_size, const void* data, std::size_t size) {
  // Only pointers are kept, and next starts unlinked; plan chains each destination's datagrams
  // through it.
  pending_.push_back(
      Pending{to, to_size, static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(size), kNone});
}

// Groups datagrams by destination, in the order each destination first appears. It then lays out
// iov_ destination after destination, keeping add order within each one.
void BatchSender::plan() {
  const std::size_t count = pending_.size();
  // At least twice the datagram count, so the table is at most half full and every probe ends. For
  // example, 5 datagrams give 16 slots and 20 give 64.
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, 2 * count));
  // Keeps the top log2(slots) bits of the product: 16 slots give a shift of 60 and a slot from 0
  // to 15.
  const int shift = 64 - std::countr_zero(slots);
  table_.assign(slots, 0);
  group_head_.clear();
  group_tail_.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const Pending& datagram = pending_[i];
    std::size_t slot = static_cast<std::size_t>((destination_key(datagram.to) * 0x9e3779b97f4a7c15ULL) >> shift);
    while (true) {
      const std::uint32_t entry = table_[slot];
      if (entry == 0) {
        // Group index + 1, so that 0 still means an empty slot.
        table_[slot] = static_cast<std::uint32_t>(group_head_.size()) + 1;
        group_head_.push_back(i);
        group_tail_.push_back(i);
        break;
      }
      const Pending& first = pending_[group_head_[entry - 1]];
      if (same_destination(first.to, first.to_size, datagram.to, datagram.to_size)) {
        // Appending at the tail keeps add order within the destination.
        pending_[group_tail_[entry - 1]].next = i;
        group_tail_[entry - 1] = i;
        break;
      }
      // Linear probing; the mask wraps because slots is a power of two.
      slot = (slot + 1) & (slots - 1);
    }
  }
  iov_.clear();
  iov_datagram_.clear();
  runs_.clear();
  for (const std::uint32_t head : group_head_) {
    const auto begin = static_cast<std::uint32_t>(iov_.size());
    for (std::uint32_t d = head; d != kNone; d = pending_[d].next) {
      iov_.push_back(iovec{const_cast<std::uint8_t*>(pending_[d].data), pending_[d].size});
      iov_datagram_.push_back(&pending_[d]);
    }
    // Each group is split on its own, so no run crosses destinations.
    split_into_runs(begin, static_cast<std::uint32_t>(iov_.size()) - begin);
  }
}

bool BatchSender::may_segment(std::size_t segment_size) const {
  // Empty datagrams cannot be told apart inside one send.
  return segmenting_ && segment_size > 0 && segment_size <= max_segment_;
}

// A run takes datagrams of the first one's size and may end with one shorter one. For example,
// sizes 1200, 1200, 1200, 800, 1200 give a run of four and then a run of one. With 1200-byte
// segments a run stops at 54 datagrams, since a 55th would make 66,000 bytes. Sizes that may not
// segment give runs of one.
void BatchSender::split_into_runs(std::uint32_t begin, std::uint32_t count) {
  const std::uint32_t end = begin + count;
  std::uint32_t i = begin;
  while (i < end) {
    const std::size_t segment = iov_[i].iov_len;
    std::uint32_t run = 1;
    if (may_segment(segment)) {
      std::size_t bytes = segment;
      while (i + run < end && run < kMaxSegments) {
        const std::size_t size = iov_[i + run].iov_len;
        // The kernel cuts the run into equal segments; only the last may be
        // shorter (and not empty).
        if (size > segment || size == 0 || bytes + size > kMaxSegmentedBytes) break;
        ++run;
        bytes += size;
        if (size < segment) break;
      }
    }
    runs_.push_back(Run{i, run});
    i += run;
  }
}

void BatchSender::build_headers(std::size_t from) {
  // Resizing may move headers_ and controls_; headers before `from` are never passed again, so
  // only the rest are rebuilt.
  headers_.resize(runs_.size());
  controls_.resize(runs_.size());
  for (std::size_t k = from; k < runs_.size(); ++k) {
    const Run run = runs_[k];
    const Pending& first = *iov_datagram_[run.begin];
    mmsghdr& message = headers_[k];
    message = mmsghdr{};
    msghdr& header = message.msg_hdr;
    header.msg_name = const_cast<sockaddr*>(first.to);
    header.msg_namelen = first.to_size;
    header.msg_iov = &iov_[run.begin];
    header.msg_iovlen = run.count;
    // A single datagram goes as a plain message; only longer runs carry a segment size, which is
    // the first datagram's length.
    if (run.count > 1) {
      header.msg_control = controls_[k].bytes;
      header.msg_controllen = sizeof controls_[k].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(iov_[run.begin].iov_len);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
  }
}

// Plans at the first call after adds, then resumes from next_ across calls. sendmmsg may take
// fewer messages than offered, and the loop carries on from the first one not taken.
BatchSender::Progress BatchSender::send() {
  if (!planned_) {
    if (pending_.empty()) return Progress::Done;
    plan();
    build_headers(0);
    next_ = 0;
    planned_ = true;
  }
  while (next_ < headers_.size()) {
    const auto count = static_cast<unsigned>(std::min(headers_.size() - next_, kSendCallLimit));
    const int sent = ::sendmmsg(fd_, headers_.data() + next_, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      for (std::size_t k = next_; k < next_ + static_cast<std::size_t>(sent); ++k) {
        counts_.datagrams += runs_[k].count;
        counts_.segmented += runs_[k].count > 1 ? 1 : 0;
      }
      counts_.messages += static_cast<std::uint64_t>(sent);
      next_ += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return Progress::WouldBlock;
    // Only a segmented run is retried after fall_back. That same run is then re-split, so the loop
    // makes progress.
    if (runs_[next_].count > 1 && (error == EINVAL || error == EIO || error == EMSGSIZE)) {
      fall_back(error);
      continue;
    }
    const Pending& first = *iov_datagram_[runs_[next_].begin];
    // Any other error gives up this one run and moves past it; the refusal names its destination.
    refusal_ = Refusal{first.to, first.to_size, error};
    ++next_;
    return Progress::Refused;
  }
  finish();
  return Progress::Done;
}

void BatchSender::give_up_current() {
  // Does nothing when no batch is planned or every run has already been passed.
  if (planned_ && next_ < headers_.size()) ++next_;
}

// EIO turns segmenting off for the sender's remaining life. Otherwise the limit shrinks: a refused
// 1400-byte segment sets max_segment_ to 1399. Runs of that size are then split into single
// datagrams, while runs with smaller segments still go segmented.
void BatchSender::fall_back(int error) {
  if (error == EIO) {
    // The route's device cannot checksum segments (or the route is a tunnel).
    segmenting_ = false;
  } else {
    // Too long a segment for the route, or no offload on this socket at all:
    // a smaller size is tried once more at most.
    max_segment_ = std::min(max_segment_, iov_[runs_[next_].begin].iov_len - 1);
  }
  // Runs already passed stay as they are; only the tail from next_ is planned again.
  tail_runs_.assign(runs_.begin() + static_cast<std::ptrdiff_t>(next_), runs_.end());
  runs_.resize(next_);
  for (const Run run : tail_runs_) {
    if (run.count > 1 && !may_segment(iov_[run.begin].iov_len)) {
      split_into_runs(run.begin, run.count);
    } else {
      runs_.push_back(run);
    }
  }
  build_headers(next_);
}

// Clearing pending_ and planned_ makes the next add begin a new batch; the other vectors are
// refilled by the next plan.
void BatchSender::finish() {
  pending_.clear();
  next_ = 0;
  planned_ = false;
}

}  // namespace qm::udp
