#pragma once

// A server message shared by the sessions it goes to, encoded once.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "protocol/server_message.hpp"

namespace qm::ws {

// One server message on its way to one or many sessions. The sessions share
// it rather than each holding a copy, and its JSON text is made once, by the
// first writer that needs it, for all of them: the text depends on the
// message alone.
class SharedServerMessage {
 public:
  explicit SharedServerMessage(ServerMessage message, bool ends_session = false)
      : message_(std::move(message)), ends_session_(ends_session) {}
  SharedServerMessage(const SharedServerMessage&) = delete;
  SharedServerMessage& operator=(const SharedServerMessage&) = delete;

  // A message whose JSON text the sender made already: `json` must be the
  // message's encoding, parts the object leaves out included (the session's
  // starting state writes its user list from kept pieces).
  SharedServerMessage(ServerMessage message, std::string json)
      : message_(std::move(message)), written_ahead_(true), json_(std::move(json)) {}

  const ServerMessage& message() const noexcept { return message_; }
  const std::string& json() const;
  // The session's last message: once it is written the connection is closed
  // (see share_final_message).
  bool ends_session() const noexcept { return ends_session_; }

 private:
  ServerMessage message_;
  bool ends_session_ = false;
  bool written_ahead_ = false;
  // Not std::call_once: glibc's once makes a futex call for every flag it
  // completes, waiters or not, so each message sent cost a system call.
  // Waiting writers (rare: two connections of one broadcast at the same
  // moment) sleep on the atomic, which wakes only when someone waits.
  enum : int { kNotEncoded, kEncoding, kEncoded };
  mutable std::atomic<int> encoded_{kNotEncoded};
  mutable std::string json_;
};

// What session queues and broadcasts carry.
using OutgoingMessage = std::shared_ptr<const SharedServerMessage>;

inline OutgoingMessage share_message(ServerMessage message) {
  return std::make_shared<const SharedServerMessage>(std::move(message));
}

// How long a connection may take to write its final message and finish the
// closing handshake before it is cut.
inline constexpr std::chrono::milliseconds kFinalMessageGrace{5'000};

// A message after which the server ends each session it reaches: the
// connection writes it, sends a closing frame and is cut at the latest
// kFinalMessageGrace later, whatever the client does. Nothing queued after it
// is sent. For notices such as Kicked, which a client must not be able to
// ignore.
inline OutgoingMessage share_final_message(ServerMessage message) {
  return std::make_shared<const SharedServerMessage>(std::move(message), true);
}

}  // namespace qm::ws
