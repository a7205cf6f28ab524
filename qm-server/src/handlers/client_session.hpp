#pragma once

// The task that serves one WebSocket connection from the upgrade to its end:
// admission, the queues, Hello, then one loop over the session's events
// (client frames, the server-wide, administrators' and channel broadcasts,
// keep-alive ticks), each handled to completion before the next.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ws/app_state.hpp"
#include "ws/connection.hpp"

namespace qm::handlers {

boost::asio::awaitable<void> run_client_session(ws::WsConnection connection, std::string client_ip,
                                                ws::AppState& state);

}  // namespace qm::handlers
