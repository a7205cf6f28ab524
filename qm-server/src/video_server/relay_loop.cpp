/*
 * Runs the video relay's receive loop. recvmmsg fills up to 256 fixed buffer slots, and each
 * datagram is decoded. Media fragments and stream audio from a stream's recorded sender are queued
 * to every subscriber's address on a ShardedSender, which is flushed before the buffers are
 * reused. Control messages pass a token or source-address check and become ControlActions, acted
 * on in arrival order. An action that needs a permission holds the queue while a spawned check
 * runs, and the check then resumes the queue.
 */
#include "video_server/relay_loop.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "media/video_datagram.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/spawn.hpp"
#include "video_server/event_log.hpp"
#include "video_server/sharded_sender.hpp"

namespace qm::video {

namespace {

namespace asio = boost::asio;

// Larger batches give each viewer more fragments of one batch, which leave
// as one segmented send.
constexpr std::size_t kReceiveBatch = 256;
// Each of the 256 slots holds the largest UDP payload, so the buffer spans 256 × 65,535 =
// 16,776,960 bytes.
constexpr std::size_t kMaxDatagram = 65'535;
// Under constant load the loop still lets the permission checks it is
// waiting for, and other work on its thread, have a turn.
constexpr int kBatchesBeforeYield = 16;
// Control messages waiting behind a permission check; more are dropped, as
// datagrams are when the socket's buffer is full.
constexpr std::size_t kMaxPendingControl = 256;
// A failing receive waits 1, 2, 4 … 128 ms and then 250 ms each time, since 256 is capped; a
// received batch resets the wait to 1 ms.
constexpr std::chrono::milliseconds kFirstReceiveBackoff{1};
constexpr std::chrono::milliseconds kMaxReceiveBackoff{250};

// A control message that passed its token or address check, reduced to what
// its action needs. Acted on in arrival order.
struct ControlAction {
  enum class Kind { StartStream, StopStream, Subscribe, Unsubscribe, KeyframeRequest };
  Kind kind = Kind::StopStream;
  std::int64_t id = 0;      // the sender, on whose behalf it acts
  std::int64_t target = 0;  // the channel of a stream start; the streamer otherwise
  std::uint8_t quality = 0;
  // Set only for a stream start.
  bool is_screen = false;
};

// Checked by check_then_act for the action at the front of pending_.
struct NeededPermission {
  db::Permission permission;
  std::int64_t channel_id;
};

// The token a control body carries, if its variant carries one.
const std::string* token_of(const VideoData& body) {
  // The pointer refers into body and stays valid only as long as body does. Variants without a
  // token give nullptr, and handle_control then checks the source address instead.
  return std::visit(
      [](const auto& value) -> const std::string* {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, VideoData::StartStream> || std::is_same_v<V, VideoData::Handshake> ||
                      std::is_same_v<V, VideoData::Subscribe> || std::is_same_v<V, VideoData::Unsubscribe> ||
                      std::is_same_v<V, VideoData::KeyframeRequest>) {
          return &value.token;
        } else {
          return nullptr;
        }
      },
      body.value);
}

// The action of an accepted control message: chosen by the kind byte, taken
// only when the body is the matching variant (a stream stop takes any body).
std::optional<ControlAction> action_for(std::uint8_t kind, std::int64_t id, const VideoData& body) {
  using K = ControlAction::Kind;
  // A kind byte that matches no case, or a body of another variant, gives no action, even though
  // its check already passed.
  switch (static_cast<PacketKind>(kind)) {
    case PacketKind::StartStream:
      if (const auto* start = std::get_if<VideoData::StartStream>(&body.value))
        return ControlAction{K::StartStream, id, start->channel_id, 0, start->is_screen};
      return std::nullopt;
    case PacketKind::StopStream:
      return ControlAction{K::StopStream, id};
    case PacketKind::Subscribe:
      if (const auto* subscribe = std::get_if<VideoData::Subscribe>(&body.value))
        return ControlAction{K::Subscribe, id, subscribe->streamer_id, subscribe->quality};
      return std::nullopt;
    case PacketKind::Unsubscribe:
      if (const auto* unsubscribe = std::get_if<VideoData::Unsubscribe>(&body.value))
        return ControlAction{K::Unsubscribe, id, unsubscribe->streamer_id, unsubscribe->quality};
      return std::nullopt;
    case PacketKind::KeyframeRequest:
      if (const auto* request = std::get_if<VideoData::KeyframeRequest>(&body.value))
        return ControlAction{K::KeyframeRequest, id, request->streamer_id};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Shared so that spawned permission checks keep the loop, its pending queue and its server alive
// while they wait.
class RelayLoop : public std::enable_shared_from_this<RelayLoop> {
 public:
  RelayLoop(std::shared_ptr<VideoServer> server, asio::any_io_executor executor, EventLog events)
      : server_(std::move(server)),
        executor_(std::move(executor)),
        events_(std::move(events)),
        buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBatch * kMaxDatagram)),
        sender_(server_->native_socket(), server_->send_threads()) {
    // Scratch list of one datagram's recipients, reused for every datagram.
    ids_.reserve(1024);
    // Slot i starts i × 65,535 bytes into the one buffer.
    for (std::size_t i = 0; i < kReceiveBatch; ++i)
      receive_iov_[i] = iovec{buffers_.get() + i * kMaxDatagram, kMaxDatagram};
  }

  // Returns when a wait for readability is aborted. Receive errors other than would-block, and
  // failed readability waits, are retried after a growing backoff.
  asio::awaitable<void> run() {
    const int fd = server_->native_socket();
    asio::steady_timer backoff_timer(executor_);
    auto backoff = kFirstReceiveBackoff;
    int batches = 0;
    for (;;) {
      const int received = receive_batch(fd);
      if (received < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          // Waiting gives up the thread anyway, so the count toward a forced yield starts over.
          batches = 0;
          boost::system::error_code waited;
          // A would-block waits for readability instead of spinning; a failed wait falls through
          // to the backoff.
          co_await server_->socket().async_wait(asio::socket_base::wait_read,
                                                asio::redirect_error(asio::use_awaitable, waited));
          // Cancelling the socket's wait ends the loop.
          if (waited == asio::error::operation_aborted) co_return;
          if (!waited) continue;
        }
        // A failing socket is waited out rather than polled in a spin.
        backoff_timer.expires_after(backoff);
        co_await backoff_timer.async_wait(asio::use_awaitable);
        backoff = std::min(backoff * 2, kMaxReceiveBackoff);
        continue;
      }
      backoff = kFirstReceiveBackoff;
      // Slots are handled in receive order, so control actions keep arrival order within a batch.
      for (int i = 0; i < received; ++i) handle(static_cast<std::size_t>(i));
      // Every send of the batch is done before its buffers are read into again.
      sender_.flush();
      if (++batches >= kBatchesBeforeYield) {
        batches = 0;
        co_await asio::post(executor_, asio::use_awaitable);
      }
    }
  }

 private:
  // Every header is reset before each call, because recvmmsg overwrites msg_namelen and msg_len.
  // Returns the number of datagrams received, or -1 with errno set.
  int receive_batch(int fd) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      msghdr& header = receive_[i].msg_hdr;
      header = msghdr{};
      header.msg_name = &sources_[i];
      header.msg_namelen = sizeof(sockaddr_storage);
      header.msg_iov = &receive_iov_[i];
      header.msg_iovlen = 1;
      receive_[i].msg_len = 0;
    }
    return ::recvmmsg(fd, receive_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
  }

  void handle(std::size_t slot) {
    const msghdr& header = receive_[slot].msg_hdr;
    // A source address that UdpAddress rejects drops the datagram.
    const auto from = UdpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[slot]), header.msg_namelen);
    if (!from) return;
    // Covers only the msg_len bytes received, inside the slot.
    const std::span<const std::uint8_t> datagram(buffers_.get() + slot * kMaxDatagram, receive_[slot].msg_len);
    DecodedDatagram decoded = decode_video_datagram(datagram);
    if (const auto* fragment = std::get_if<video_datagram::BinaryFragment>(&decoded)) {
      // Only the quality bits of the flags pick the subscriber group.
      relay_fragment(fragment->id, fragment->flags & VideoPacket::kQualityMask, datagram, *from);
    } else if (const auto* audio = std::get_if<video_datagram::BinaryAudio>(&decoded)) {
      relay_audio(audio->id, datagram, *from);
    } else if (const auto* malformed = std::get_if<video_datagram::Malformed>(&decoded)) {
      // Every kind-9 datagram with a whole id is stream audio, whatever follows.
      if (malformed->kind == static_cast<std::uint8_t>(PacketKind::Audio)) relay_audio(malformed->id, datagram, *from);
    } else if (auto* control = std::get_if<video_datagram::ControlMessage>(&decoded)) {
      handle_control(*control, *from);
    }
  }

  void relay_fragment(std::int64_t id, std::uint8_t quality, std::span<const std::uint8_t> datagram,
                      const UdpAddress& from) {
    // Media is relayed only from the address recorded as the stream's sender.
    if (!server_->sent_by(id, from)) return;
    server_->copy_subscribers({id, quality}, ids_);
    send_to_ids(datagram);
  }

  void relay_audio(std::int64_t id, std::span<const std::uint8_t> datagram, const UdpAddress& from) {
    if (!server_->sent_by(id, from)) return;
    server_->copy_stream_audience(id, ids_);
    send_to_ids(datagram);
  }

  // Subscribers with no known address are skipped. The queued span points into the receive buffer,
  // which is why run flushes before the next receive.
  void send_to_ids(std::span<const std::uint8_t> datagram) {
    for (std::int64_t subscriber : ids_) {
      if (auto address = server_->address_of(subscriber)) sender_.queue(datagram, *address);
    }
  }

  // A message that carries a token must match the sender's token, and each match records its
  // source as that sender's address. A message without a token must come from the address already
  // recorded.
  void handle_control(const video_datagram::ControlMessage& control, const UdpAddress& from) {
    if (const std::string* token = token_of(control.body)) {
      if (!server_->token_matches(control.id, *token)) return;
      server_->register_address(control.id, from);
    } else if (!server_->sent_by(control.id, from)) {
      return;
    }
    if (auto action = action_for(control.kind, control.id, control.body)) enqueue(*action);
  }

  // ---- actions, in arrival order; a permission check holds the ones behind it

  void enqueue(const ControlAction& action) {
    if (pending_.size() >= kMaxPendingControl) return;
    pending_.push_back(action);
    // While a check is in flight the new action only waits; the check resumes the queue when it
    // ends.
    if (!checking_) act_on_pending();
  }

  // Acts on queued actions from the front until one needs a permission. It then spawns that
  // action's check and returns, leaving the action at the front.
  void act_on_pending() {
    while (!pending_.empty()) {
      if (auto needed = permission_needed(pending_.front())) {
        // Set before spawning, so actions enqueued meanwhile only queue.
        checking_ = true;
        auto check = check_then_act(shared_from_this(), *needed);
        runtime::spawn_logged(executor_, std::move(check), log::kVideo, "video permission check");
        return;
      }
      const ControlAction action = pending_.front();
      pending_.pop_front();
      act(action);
    }
  }

  // A stream start is checked for joining voice in its target channel. A subscription is checked
  // for viewing the channel of the streamer's current stream. A subscription to someone with no
  // stream, and every other kind, acts unchecked.
  std::optional<NeededPermission> permission_needed(const ControlAction& action) const {
    using K = ControlAction::Kind;
    if (action.kind == K::StartStream) return NeededPermission{db::Permission::JoinVoice, action.target};
    if (action.kind == K::Subscribe) {
      if (auto stream = server_->stream_of(action.target))
        return NeededPermission{db::Permission::ViewChannel, stream->channel_id};
    }
    return std::nullopt;
  }

  // Runs on the loop's strand, so the loop is suspended whenever this acts.
  static asio::awaitable<void> check_then_act(std::shared_ptr<RelayLoop> self, NeededPermission needed) {
    // An exception from the check leaves this false, so it denies.
    bool allowed = false;
    try {
      allowed = co_await self->server_->check_permission(self->pending_.front().id, needed.permission,
                                                         needed.channel_id);
    } catch (const std::exception& e) {
      QM_WARN(log::kVideo, "Video permission check failed: {}", e.what());
    }
    // Still the checked action: nothing pops pending_ while checking_ is set, and enqueue only
    // appends.
    const ControlAction action = self->pending_.front();
    self->pending_.pop_front();
    // Cleared before resuming, so act_on_pending may spawn the next check.
    self->checking_ = false;
    if (allowed) self->act(action);  // a refusal is silent
    self->act_on_pending();
  }

  void act(const ControlAction& action) {
    using K = ControlAction::Kind;
    switch (action.kind) {
      case K::StartStream:
        server_->register_stream(action.id, action.target, action.is_screen);
        events_.stream_started(action.id, action.target);
        // A new stream gets a demand update for every layer in kStreamLayers.
        for (std::uint8_t quality : kStreamLayers) server_->send_demand_update(action.id, quality);
        return;
      case K::StopStream:
        server_->remove_stream(action.id);
        events_.stream_stopped(action.id);
        return;
      case K::Subscribe:
        // An added subscription changes demand for its quality. A repeat is only logged. At the
        // limit nothing is logged or sent.
        switch (server_->subscribe(action.id, {action.target, action.quality})) {
          case SubscribeOutcome::Added:
            events_.subscribed(action.id, action.target, action.quality);
            server_->send_demand_update(action.target, action.quality);
            return;
          case SubscribeOutcome::AlreadySubscribed:
            events_.resubscribed(action.id, action.target, action.quality);
            return;
          case SubscribeOutcome::LimitReached:
            return;
        }
        return;
      case K::Unsubscribe:
        // Logged and re-announced whether or not the viewer was subscribed.
        server_->unsubscribe(action.id, {action.target, action.quality});
        events_.unsubscribed(action.id, action.target, action.quality);
        server_->send_demand_update(action.target, action.quality);
        return;
      case K::KeyframeRequest:
        forward_keyframe_request(action.id, action.target);
        return;
    }
  }

  void forward_keyframe_request(std::int64_t requester_id, std::int64_t streamer_id) {
    // A request without a turn from take_keyframe_turn is dropped without a log line.
    if (!server_->take_keyframe_turn(streamer_id)) return;
    const std::optional<UdpAddress> address = server_->address_of(streamer_id);
    if (!address) return;
    // Sent straight on the socket, outside the batched sender, with an empty token and the
    // streamer's own id as the packet id.
    const std::vector<std::uint8_t> datagram =
        encode_video_datagram(static_cast<std::uint8_t>(PacketKind::KeyframeRequest), streamer_id,
                              VideoData::KeyframeRequest{streamer_id, ""});
    (void)::sendto(server_->native_socket(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   address->data(), address->size());
    // Logged only after a turn was taken and an address found.
    events_.keyframe_forwarded(requester_id, streamer_id);
  }

  std::shared_ptr<VideoServer> server_;
  asio::any_io_executor executor_;
  EventLog events_;

  // Left unwritten: a slot's pages are touched only as datagrams fill them,
  // so the room for the largest datagrams costs memory only when they come.
  std::unique_ptr<std::uint8_t[]> buffers_;
  // Receive headers, their single-slot iovecs and source addresses, one of each per slot.
  std::array<mmsghdr, kReceiveBatch> receive_{};
  std::array<iovec, kReceiveBatch> receive_iov_{};
  std::array<sockaddr_storage, kReceiveBatch> sources_{};

  // Sends on the same socket the loop receives from.
  ShardedSender sender_;
  std::vector<std::int64_t> ids_;

  // Actions waiting in arrival order; while checking_ is true, the front is the one being checked.
  std::deque<ControlAction> pending_;
  bool checking_ = false;
};

// Takes the executor this coroutine runs on, so the loop's checks spawn on it too: the strand,
// when started by spawn_video_server.
asio::awaitable<void> run_relay(std::shared_ptr<VideoServer> server, EventLog events) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_shared<RelayLoop>(std::move(server), executor, std::move(events));
  co_await loop->run();
}

}  // namespace

// Runs the relay inside the caller's coroutine and executor, with no strand of its own.
asio::awaitable<void> run_video_server(std::shared_ptr<VideoServer> server) {
  auto executor = co_await asio::this_coro::executor;
  EventLog events = start_event_log(executor, server);
  co_await run_relay(std::move(server), std::move(events));
}

void spawn_video_server(const asio::any_io_executor& executor, std::shared_ptr<VideoServer> server) {
  // The event lines wait for the store; they need no turn on the strand.
  EventLog events = start_event_log(executor, server);
  auto relay = run_relay(std::move(server), std::move(events));
  // The relay and its permission checks share one strand, so check_then_act never runs alongside
  // the loop.
  runtime::spawn_logged(asio::make_strand(executor), std::move(relay), log::kVideo, "video relay");
}

}  // namespace qm::video
