#pragma once

// The relays' outgoing datagrams: a batch of (destination, bytes) sent with as
// few kernel messages as the kernel allows. Each destination's run of
// equal-size datagrams leaves as ONE segmented send (UDP generic segmentation
// offload): the kernel splits it again, so every receiver still gets the same
// separate datagrams, byte for byte. What costs a relay most is the kernel's
// work per message sent (route, socket buffer, headers, device), so one
// message for a run of up to 64 datagrams is where its throughput comes from.
//
// Order: the datagrams to one destination leave in the order they were added;
// datagrams to different destinations may leave in another order than added
// (a destination's whole run goes at once). Everything of a batch is sent, or
// given up, before the next batch starts: the bytes added need to live only
// until the batch is done.
//
// When the kernel refuses a segmented send (it has no such offload, or the
// route's device or size rules out one), that send's datagrams go out one by
// one instead and the refusal is remembered, so it costs one system call once.
//
// Budget: no allocation once warm; per datagram an append and one look-up in
// a small reused hash table of the batch's destinations; sendmmsg calls of up
// to 1024 kernel messages.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::udp {

// Datagrams one segmented send carries at most (the kernel's own limit on
// older systems).
inline constexpr std::size_t kMaxSegments = 64;
// Bytes one segmented send carries at most: what one IPv6 datagram may carry,
// with room to spare.
inline constexpr std::size_t kMaxSegmentedBytes = 65'000;

enum class Segmentation {
  Auto,  // segmented sends while the kernel takes them
  Off,   // one kernel message per datagram
};

// What a sender passed to the kernel so far.
struct SendCounts {
  std::uint64_t datagrams = 0;  // datagrams sent
  std::uint64_t messages = 0;   // kernel messages they took
  std::uint64_t segmented = 0;  // of which segmented sends
};

// Same family, address and port; for IPv6 also flow information and scope.
bool same_destination(const sockaddr* a, socklen_t a_size, const sockaddr* b, socklen_t b_size);

class BatchSender {
 public:
  // `fd`: a UDP socket, non-blocking or not (every call is MSG_DONTWAIT).
  explicit BatchSender(int fd, Segmentation segmentation = Segmentation::Auto);
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Adds a datagram to the batch. `to` and `data` must stay as they are until
  // send() reports the batch done.
  void add(const sockaddr* to, socklen_t to_size, const void* data, std::size_t size);
  bool empty() const { return pending_.empty(); }

  enum class Progress {
    Done,        // every datagram of the batch passed to the kernel or given up; the batch is empty again
    WouldBlock,  // the socket's send buffer is full: call again when it is writable, or give_up_current()
    Refused,     // one send was refused and its datagrams given up (refused() says which): call again
  };
  // Sends what is left of the batch (planned at the first call after adds).
  Progress send();
  // Gives up the kernel message at the head: one destination's run.
  void give_up_current();

  struct Refusal {
    const sockaddr* to = nullptr;
    socklen_t to_size = 0;
    int error = 0;
  };
  // The last send refused, valid until the next call.
  const Refusal& refused() const { return refusal_; }

  // Whether segmented sends are still tried (false after the kernel refused
  // them for good, or with Segmentation::Off).
  bool segmenting() const { return segmenting_; }
  const SendCounts& counts() const { return counts_; }

 private:
  struct Pending {
    const sockaddr* to;
    socklen_t to_size;
    const std::uint8_t* data;
    std::uint32_t size;
    std::uint32_t next;  // the next datagram to the same destination
  };
  // One kernel message: iov_[begin, begin + count), all to one destination,
  // segmented when count > 1.
  struct Run {
    std::uint32_t begin;
    std::uint32_t count;
  };
  // Room for one UDP_SEGMENT control message.
  struct alignas(cmsghdr) Control {
    unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };

  void plan();
  // Appends to runs_ the runs of the datagrams iov_[begin, begin + count).
  void split_into_runs(std::uint32_t begin, std::uint32_t count);
  bool may_segment(std::size_t segment_size) const;
  // Rebuilds headers_[from, end) for runs_[from, end).
  void build_headers(std::size_t from);
  // The segmented run at next_ was refused with `error`: the rest is planned
  // again under what that taught.
  void fall_back(int error);
  void finish();

  const int fd_;
  bool segmenting_;
  // Segment sizes above this are not tried (a route refused them).
  std::size_t max_segment_ = kMaxSegmentedBytes;

  std::vector<Pending> pending_;
  // Open addressing over the batch's destinations: group index + 1, 0 empty.
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> group_head_;
  std::vector<std::uint32_t> group_tail_;

  // The batch in sending order: destination after destination.
  std::vector<iovec> iov_;
  std::vector<const Pending*> iov_datagram_;
  std::vector<Run> runs_;
  std::vector<Run> tail_runs_;
  std::vector<mmsghdr> headers_;
  std::vector<Control> controls_;
  std::size_t next_ = 0;
  bool planned_ = false;

  Refusal refusal_;
  SendCounts counts_;
};

}  // namespace qm::udp
