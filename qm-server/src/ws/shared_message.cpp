#include "ws/shared_message.hpp"

namespace qm::ws {

const std::string& SharedServerMessage::json() const {
  if (written_ahead_) return json_;
  std::call_once(encoded_, [this] { serialize_server_message(json_, message_); });
  return json_;
}

}  // namespace qm::ws
