#pragma once

// The session task that serves a connection until the request handling takes
// its place: admission against address bans, the queues and their tasks,
// Hello, keep-alive (Ping frames every 60 s, an end after 180 s without a
// sign of life) and the server-wide broadcast; client requests other than
// Ping, Pong and Logout are read and dropped.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ws/app_state.hpp"
#include "ws/connection.hpp"

namespace qm::ws {

inline constexpr std::chrono::seconds kSilenceLimit{180};

boost::asio::awaitable<void> run_basic_session(WsConnection connection, std::string client_ip, AppState& state);

// The text of the Error a banned address receives before its connection is
// closed.
std::string connection_refused_text(const std::string& reason);

}  // namespace qm::ws
