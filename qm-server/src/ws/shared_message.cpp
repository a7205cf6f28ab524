// The one encoding of a shared server message, made by its first writer.

#include "ws/shared_message.hpp"

namespace qm::ws {

const std::string& SharedServerMessage::json() const {
  if (written_ahead_) return json_;
  for (;;) {
    int state = encoded_.load(std::memory_order_acquire);
    if (state == kEncoded) return json_;
    if (state == kNotEncoded &&
        encoded_.compare_exchange_strong(state, kEncoding, std::memory_order_acquire)) {
      try {
        serialize_server_message(json_, message_);
      } catch (...) {
        // As call_once: a failed encoding leaves the next writer to try.
        json_.clear();
        encoded_.store(kNotEncoded, std::memory_order_release);
        encoded_.notify_all();
        throw;
      }
      encoded_.store(kEncoded, std::memory_order_release);
      encoded_.notify_all();
      return json_;
    }
    if (state == kEncoding) encoded_.wait(kEncoding, std::memory_order_acquire);
  }
}

}  // namespace qm::ws
