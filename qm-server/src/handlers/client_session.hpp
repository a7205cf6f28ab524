#pragma once

// The task that serves one WebSocket connection from the upgrade to its end:
// admission, the queues, Hello, then one loop over the session's events
// (client frames, the server-wide, administrators' and channel broadcasts,
// keep-alive ticks), each handled to completion before the next.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/app_state.hpp"
#include "ws/ws_connection.hpp"

namespace qm::handlers {

boost::asio::awaitable<void> run_client_session(ws::WsConnection connection, std::string client_ip,
                                                session::AppState& state);

// The WebSocket endpoint's session entry: run_client_session over `state`,
// which the entry keeps alive for as long as a connection is served.
ws::SessionEntry client_session_entry(std::shared_ptr<session::AppState> state);

}  // namespace qm::handlers
