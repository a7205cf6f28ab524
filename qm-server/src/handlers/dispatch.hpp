#pragma once

// The request loop's handling of one client text frame: decoding, the
// log-in gate and the hand-over to the handler of the request's family.

#include <string_view>

#include "handlers/session_context.hpp"

namespace qm::handlers {

// A frame that does not decode, and any request refused by the gate, is
// dropped without reply or log line. Afterwards `session.end_requested`
// tells the loop whether to stop.
Task<void> handle_client_text(SessionContext& session, std::string_view text);

}  // namespace qm::handlers
