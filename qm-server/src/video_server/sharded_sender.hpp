#pragma once

// The video relay's sends, spread over a few threads when a batch is large:
// what one thread can send is bounded by the kernel's cost per datagram, not
// by the relay's own work.
//
// Each destination address belongs to one shard, so the datagrams to one
// peer leave in the order they were queued; a flush returns only when all
// its datagrams are sent, so batches never overtake one another and the
// bytes queued need only live until the flush returns (the relay sends
// straight from its receive buffers). A small batch is sent on the calling
// thread alone: waking another thread costs more than a few sends. The
// caller sends the shards of helpers that have not started by the time its
// own shard is done, so a busy machine slows a batch no more than sending it
// alone would.
//
// Budget per datagram: no allocation once warm, no lock; per large batch one
// wake-up of each helper that has work and one wait for those that took
// theirs. Each thread sends its part with a udp::BatchSender: a viewer's run
// of equal-size fragments in the batch is one segmented send.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "udp/batch_sender.hpp"
#include "video_server/udp_address.hpp"

namespace qm::video {

// Threads a server with this many logical processors lets share the video
// sends, the relay's own thread included: half of them, from one to four.
std::size_t default_send_threads(unsigned logical_processors);

class ShardedSender {
 public:
  // Batches with fewer datagrams than this go out on the calling thread.
  static constexpr std::size_t kSharedBatch = 256;
  // A batch that reaches this size is sent before more is queued.
  static constexpr std::size_t kMaxBatch = 4096;

  // `fd`: the socket every datagram leaves from; `threads`: how many threads
  // share a large batch, the caller's own included (1: no other thread).
  ShardedSender(int fd, std::size_t threads);
  // Stops and joins the helper threads; nothing may be queued.
  ~ShardedSender();
  ShardedSender(const ShardedSender&) = delete;
  ShardedSender& operator=(const ShardedSender&) = delete;

  // Adds a datagram to the batch (sending the batch first when it is full);
  // its bytes must stay as they are until the next flush returns.
  void queue(std::span<const std::uint8_t> datagram, const UdpAddress& to);
  // Sends the batch and returns once every datagram of it is sent. A datagram
  // the kernel refuses is skipped and the rest still go.
  void flush();
  std::size_t queued() const { return batch_.size(); }

 private:
  struct Send {
    UdpAddress to;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  // One shard's part of a large batch, and the headers sendmmsg reads it
  // from. Only one thread touches a shard at a time: the caller while
  // dividing the batch, then whoever sends it.
  struct Shard {
    explicit Shard(int fd) : sender(fd) {}
    std::vector<Send> sends;
    udp::BatchSender sender;
    // False from the flush that hands the shard over until its helper, or the
    // caller, takes it to send.
    std::atomic<bool> taken{true};
  };
  // A helper thread and the shard it sends.
  struct Helper {
    std::thread thread;
    // Raised by the caller to hand the shard over (or to stop).
    std::atomic<std::uint32_t> turn{0};
  };

  // Sends the shard if nobody has taken it yet.
  void take_and_send(Shard& shard);
  // Sends `sends` with the shard's sender, in order for each destination.
  void send_all(const std::vector<Send>& sends, Shard& shard);
  // Sends shard `index` at each turn; `turn` is its helper's.
  void run_helper(std::atomic<std::uint32_t>& turn, std::size_t index);

  const int fd_;
  // What is queued, in order; divided among the shards when it is large.
  std::vector<Send> batch_;
  // Shard 0 is sent by the caller; shard i > 0 by helper i - 1.
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  // Helpers still sending their shard of the current flush.
  std::atomic<std::uint32_t> unfinished_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace qm::video
