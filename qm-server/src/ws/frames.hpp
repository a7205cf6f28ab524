#pragma once

// What a connection's writer sends: the session's messages, each as one text
// frame, and frames of other kinds from a bounded queue of their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/bounded_queue.hpp"
#include "ws/shared_message.hpp"

namespace qm::ws {

// Room in each connection's frame queue.
inline constexpr std::size_t kFrameQueueCapacity = 1024;

// Frame text shared by every connection that sends it.
using SharedText = std::shared_ptr<const std::string>;

// The JSON text of a shared message, kept alive by the message itself.
inline SharedText shared_json(const OutgoingMessage& message) { return SharedText(message, &message->json()); }

// One WebSocket frame waiting for a connection's writer.
struct OutgoingFrame {
  struct Text {
    SharedText text;
  };
  struct Binary {
    std::string bytes;
  };
  struct Ping {
    std::string payload;
  };
  struct Pong {
    std::string payload;
  };
  struct Close {
    // Close code and reason; a closing frame without payload when absent.
    std::optional<std::pair<std::uint16_t, std::string>> reason;
  };
  // An already-built frame; the writer discards these.
  struct Raw {
    std::string bytes;
  };

  std::variant<Text, Binary, Ping, Pong, Close, Raw> value;
};

// Room in each session's message queue.
inline constexpr std::size_t kMessageQueueCapacity = 1024;

using MessageSender = runtime::QueueSender<OutgoingMessage>;
using MessageReceiver = runtime::QueueReceiver<OutgoingMessage>;

inline std::pair<MessageSender, MessageReceiver> make_message_queue() {
  return runtime::make_bounded_queue<OutgoingMessage>(kMessageQueueCapacity);
}

// Ends one connection from any thread. Delivery uses it on a session whose
// queue stays full, so that a client that stops reading cannot hold up the
// task delivering to it.
class SessionCloser {
 public:
  virtual ~SessionCloser() = default;
  virtual void close() = 0;
};

using FrameSender = runtime::QueueSender<OutgoingFrame>;
using FrameReceiver = runtime::QueueReceiver<OutgoingFrame>;

inline std::pair<FrameSender, FrameReceiver> make_frame_queue() {
  return runtime::make_bounded_queue<OutgoingFrame>(kFrameQueueCapacity);
}

}  // namespace qm::ws
