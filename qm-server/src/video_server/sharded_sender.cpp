#include "video_server/sharded_sender.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "logging/log.hpp"
#include "logging/os_error.hpp"

namespace qm::video {

namespace {

constexpr std::size_t kMaxSendThreads = 4;

std::size_t shard_of(const UdpAddress& to, std::size_t shards) {
  std::uint64_t key = 0;
  const sockaddr* address = to.data();
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    key = (static_cast<std::uint64_t>(v4->sin_addr.s_addr) << 16) ^ v4->sin_port;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::uint64_t halves[2];
    std::memcpy(halves, &v6->sin6_addr, sizeof halves);
    key = (halves[0] ^ halves[1] ^ v6->sin6_scope_id) * 31 + v6->sin6_port;
  }
  // Sequential ports must not all fall into one shard.
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) % shards;
}

}  // namespace

std::size_t default_send_threads(unsigned logical_processors) {
  return std::clamp<std::size_t>(logical_processors / 2, 1, kMaxSendThreads);
}

ShardedSender::ShardedSender(int fd, std::size_t threads) : fd_(fd) {
  const std::size_t wanted = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 1; i < wanted; ++i) {
    auto helper = std::make_unique<Helper>();
    try {
      helper->thread = std::thread([this, &turn = helper->turn, i] { run_helper(turn, i); });
    } catch (const std::system_error& e) {
      QM_WARN(log::kVideo, "Video relay sends one thread short of {}: {}", wanted, log::os_error_text(e.code()));
      break;
    }
    ::pthread_setname_np(helper->thread.native_handle(), "qm-video-send");
    helpers_.push_back(std::move(helper));
  }
  // Made before any helper reads them; no helper has a turn yet.
  for (std::size_t i = 0; i <= helpers_.size(); ++i) shards_.push_back(std::make_unique<Shard>(fd_));
}

ShardedSender::~ShardedSender() {
  stopping_.store(true, std::memory_order_release);
  for (auto& helper : helpers_) {
    helper->turn.fetch_add(1, std::memory_order_release);
    helper->turn.notify_one();
  }
  for (auto& helper : helpers_) helper->thread.join();
}

void ShardedSender::queue(std::span<const std::uint8_t> datagram, const UdpAddress& to) {
  // A stream with a huge audience must not grow the batch without bound.
  if (batch_.size() == kMaxBatch) flush();
  batch_.push_back(Send{to, datagram.data(), datagram.size()});
}

void ShardedSender::flush() {
  if (batch_.empty()) return;
  if (batch_.size() < kSharedBatch || helpers_.empty()) {
    // In queued order, in as few calls as the kernel allows.
    send_all(batch_, *shards_.front());
    batch_.clear();
    return;
  }
  for (const Send& send : batch_) shards_[shard_of(send.to, shards_.size())]->sends.push_back(send);
  batch_.clear();
  std::uint32_t handed = 0;
  for (std::size_t i = 1; i < shards_.size(); ++i)
    if (!shards_[i]->sends.empty()) ++handed;
  unfinished_.store(handed, std::memory_order_relaxed);
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    Shard& shard = *shards_[i];
    if (shard.sends.empty()) continue;
    // Publishes the shard, and the count above, to whoever takes it.
    shard.taken.store(false, std::memory_order_release);
    Helper& helper = *helpers_[i - 1];
    helper.turn.fetch_add(1, std::memory_order_release);
    helper.turn.notify_one();
  }
  send_all(shards_.front()->sends, *shards_.front());
  shards_.front()->sends.clear();
  // A helper not yet running (its core busy elsewhere) would hold the whole
  // batch up: its shard is sent here instead.
  for (std::size_t i = 1; i < shards_.size(); ++i) take_and_send(*shards_[i]);
  for (std::uint32_t left = unfinished_.load(std::memory_order_acquire); left != 0;
       left = unfinished_.load(std::memory_order_acquire))
    unfinished_.wait(left, std::memory_order_acquire);
}

void ShardedSender::take_and_send(Shard& shard) {
  if (shard.taken.exchange(true, std::memory_order_acq_rel)) return;
  send_all(shard.sends, shard);
  shard.sends.clear();
  if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) unfinished_.notify_one();
}

void ShardedSender::run_helper(std::atomic<std::uint32_t>& turn, std::size_t index) {
  std::uint32_t seen = 0;
  for (;;) {
    turn.wait(seen, std::memory_order_acquire);
    seen = turn.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    // Taken already when the caller sent it itself; a later turn may have
    // published new work meanwhile, which this takes.
    take_and_send(*shards_[index]);
  }
}

void ShardedSender::send_all(const std::vector<Send>& sends, Shard& shard) {
  if (sends.empty()) return;
  for (const Send& send : sends) shard.sender.add(send.to.data(), send.to.size(), send.data, send.size);
  while (true) {
    switch (shard.sender.send()) {
      case udp::BatchSender::Progress::Done:
        return;
      case udp::BatchSender::Progress::Refused:
        continue;  // that destination's datagrams are given up; the rest still go
      case udp::BatchSender::Progress::WouldBlock:
        // A full send buffer drops datagrams, as a full receive buffer does:
        // the batch must not wait for it.
        shard.sender.give_up_current();
        continue;
    }
  }
}

}  // namespace qm::video
