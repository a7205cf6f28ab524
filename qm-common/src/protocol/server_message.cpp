#include "protocol/server_message.hpp"

namespace qm {

// The whole writer of the server vocabulary is instantiated here, once.
void serialize_server_message(std::string& out, const ServerMessage& message) { json::encode(out, message); }

std::string server_message_to_json(const ServerMessage& message) {
  std::string out;
  out.reserve(128);
  serialize_server_message(out, message);
  return out;
}

void serialize_auth_error(std::string& out, AuthError kind) { json::encode(out, kind); }

}  // namespace qm
