#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "protocol/server_message.hpp"

namespace qm::ws {

// One server message on its way to one or many sessions. The sessions share
// it rather than each holding a copy, and its JSON text is made once, by the
// first forwarder that needs it, for all of them: the text depends on the
// message alone.
class SharedServerMessage {
 public:
  explicit SharedServerMessage(ServerMessage message) : message_(std::move(message)) {}
  SharedServerMessage(const SharedServerMessage&) = delete;
  SharedServerMessage& operator=(const SharedServerMessage&) = delete;

  const ServerMessage& message() const noexcept { return message_; }
  const std::string& json() const;

 private:
  ServerMessage message_;
  mutable std::once_flag encoded_;
  mutable std::string json_;
};

// What session queues and broadcasts carry.
using OutgoingMessage = std::shared_ptr<const SharedServerMessage>;

inline OutgoingMessage share_message(ServerMessage message) {
  return std::make_shared<const SharedServerMessage>(std::move(message));
}

}  // namespace qm::ws
