#include "voice_server/relay_loop.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "logging/os_error.hpp"
#include "media/voice_datagram.hpp"
#include "udp/batch_sender.hpp"

namespace qm::voice {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr unsigned kReceiveBatch = 32;
// A busy socket never makes the loop wait; it lets the other tasks of its
// thread run after this many batches in a row.
constexpr int kBatchesBeforeYield = 64;
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(10);
constexpr auto kReceiveErrorLogInterval = std::chrono::seconds(10);

std::string error_text(int error) { return log::os_error_text(std::error_code(error, std::system_category())); }

std::string error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category())
    return error_text(error.value());
  return error.message();
}

// Errors after which the socket cannot give another datagram.
bool ends_relay(int error) { return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT; }

bool ends_relay(const boost::system::error_code& error) {
  return error == asio::error::operation_aborted || error == asio::error::bad_descriptor ||
         ((error.category() == boost::system::system_category()) && ends_relay(error.value()));
}

std::string address_text(const udp::endpoint& address) {
  const std::string host = address.address().to_string();
  return address.address().is_v6() ? fmt::format("[{}]:{}", host, address.port())
                                   : fmt::format("{}:{}", host, address.port());
}

class RelayLoop {
 public:
  explicit RelayLoop(std::shared_ptr<VoiceServer> server)
      : server_(std::move(server)),
        buffers_(kReceiveBatch * kVoiceDatagramBytes),
        sender_(server_->socket().native_handle()) {
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
      receive_iov_[i] = iovec{buffers_.data() + i * kVoiceDatagramBytes, kVoiceDatagramBytes};
      received_[i] = mmsghdr{};
      received_[i].msg_hdr.msg_iov = &receive_iov_[i];
      received_[i].msg_hdr.msg_iovlen = 1;
      received_[i].msg_hdr.msg_name = sources_[i].data();
    }
  }

  // Ends with the text of the error that ended the relay.
  asio::awaitable<std::string> run() {
    udp::socket& socket = server_->socket();
    const auto executor = co_await asio::this_coro::executor;
    int batches = 0;
    std::optional<Clock::time_point> last_logged;
    while (true) {
      const int count = receive_batch(socket.native_handle());
      if (count > 0) {
        for (int i = 0; i < count; ++i) prepare(static_cast<unsigned>(i));
        build_sends();
        while (true) {
          const qm::udp::BatchSender::Progress progress = sender_.send();
          if (progress == qm::udp::BatchSender::Progress::Done) break;
          if (progress == qm::udp::BatchSender::Progress::Refused) {
            note_send_refusal();
            continue;
          }
          auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
          if (!ec) continue;
          if (ends_relay(ec)) co_return error_text(ec);
          sender_.give_up_current();  // what was for this destination is dropped
        }
        destinations_.clear();
        if (++batches == kBatchesBeforeYield) {
          batches = 0;
          co_await asio::post(executor, asio::use_awaitable);
        }
        continue;
      }
      batches = 0;
      const int error = count < 0 ? errno : EAGAIN;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (!ec) continue;
        if (ends_relay(ec)) co_return error_text(ec);
        note_receive_error(error_text(ec), last_logged);
      } else {
        if (ends_relay(error)) co_return error_text(error);
        note_receive_error(error_text(error), last_logged);
      }
      asio::steady_timer pause(executor, kReceiveErrorPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

 private:
  int receive_batch(int fd) {
    for (unsigned i = 0; i < kReceiveBatch; ++i) {
      received_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(sources_[i].capacity());
      received_[i].msg_hdr.msg_flags = 0;
    }
    return ::recvmmsg(fd, received_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
  }

  static void note_receive_error(const std::string& text, std::optional<Clock::time_point>& last_logged) {
    const Clock::time_point now = Clock::now();
    if (last_logged && now - *last_logged < kReceiveErrorLogInterval) return;
    last_logged = now;
    QM_WARN(log::kVoice, "Voice server receive error: {}", text);
  }

  // Handles datagram `index` of the batch; an audio frame to relay is encoded
  // into the batch's slot `index` and its destinations are added to the
  // batch's sends. The destinations are read now, in arrival order, so a
  // handshake later in the batch changes only the frames after it.
  void prepare(unsigned index) {
    const msghdr& header = received_[index].msg_hdr;
    // Longer than the buffer: what was read is only its beginning.
    if (header.msg_flags & MSG_TRUNC) return;
    udp::endpoint& from = sources_[index];
    from.resize(header.msg_namelen);
    const std::span<const std::uint8_t> datagram(buffers_.data() + index * kVoiceDatagramBytes,
                                                 received_[index].msg_len);
    if (!decode_voice_data(datagram, data_)) return;
    if (const auto* handshake = std::get_if<VoiceData::Handshake>(&data_.value)) {
      server_->accept_handshake(handshake->user_id, handshake->token, from);
      return;
    }
    const auto* frame = std::get_if<VoiceData::AudioFrame>(&data_.value);
    if (!frame) return;  // silence changes nothing
    if (!server_->audio_destinations(frame->value.user_id, frame->value.channel_id, from, frame_destinations_) ||
        frame_destinations_.empty())
      return;
    encode_voice_data(data_, encoded_[index]);
    for (const udp::endpoint& to : frame_destinations_) destinations_.push_back(Destination{to, index});
  }

  // Hands the batch's datagrams, one per destination of each frame, to the
  // sender. Done once every destination is known: the list may grow while
  // frames are prepared.
  void build_sends() {
    for (const Destination& destination : destinations_) {
      const std::string& encoded = encoded_[destination.frame];
      sender_.add(destination.address.data(), static_cast<socklen_t>(destination.address.size()), encoded.data(),
                  encoded.size());
    }
  }

  void note_send_refusal() {
    const qm::udp::BatchSender::Refusal& refusal = sender_.refused();
    asio::ip::udp::endpoint to;
    std::memcpy(to.data(), refusal.to, std::min<std::size_t>(refusal.to_size, sizeof(sockaddr_in6)));
    QM_DEBUG(log::kVoice, "[VoiceServer] Failed to relay to {}: {}", address_text(to), error_text(refusal.error));
  }

  struct Destination {
    asio::ip::udp::endpoint address;
    unsigned frame = 0;  // the slot of the batch whose encoding goes there
  };

  std::shared_ptr<VoiceServer> server_;
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kReceiveBatch> receive_iov_{};
  std::array<mmsghdr, kReceiveBatch> received_{};
  std::array<udp::endpoint, kReceiveBatch> sources_{};
  VoiceData data_;
  std::array<std::string, kReceiveBatch> encoded_{};
  std::vector<udp::endpoint> frame_destinations_;
  std::vector<Destination> destinations_;
  qm::udp::BatchSender sender_;
};

}  // namespace

asio::awaitable<void> run_voice_server(std::shared_ptr<VoiceServer> server) {
  auto loop = std::make_unique<RelayLoop>(std::move(server));
  const std::string error = co_await loop->run();
  QM_ERROR(log::kRoot, "Voice server error: {}", error);
}

}  // namespace qm::voice
