#include "protocol/client_message.hpp"

namespace qm {

// The whole decoder of the client vocabulary is instantiated here, once.
Result<ClientMessage, json::DecodeError> parse_client_message(std::string_view text) {
  return json::decode<ClientMessage>(text);
}

}  // namespace qm
