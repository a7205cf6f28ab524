// Fuzz target: one WebSocket text frame read as a ClientMessage, as the
// session loop reads every frame; an accepted message must survive its own
// encoding unchanged.

#include "fuzz_input.hpp"
#include "protocol/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = qm::parse_client_message(qm::fuzz::as_text(data, size));
  if (!message) return 0;
  const std::string text = qm::json::encode(*message);
  auto again = qm::parse_client_message(text);
  qm::fuzz::check(again && *again == *message);
  return 0;
}
