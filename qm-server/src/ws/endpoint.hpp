#pragma once

// The WebSocket endpoint "/": the opening-handshake checks, the client's
// address and the hand-over of the connection to the session task.

#include <memory>
#include <optional>
#include <string>

#include "network/http_message.hpp"
#include "network/router.hpp"
#include "ws/ws_connection.hpp"

namespace qm::ws {

// The client's Sec-WebSocket-Key when the request is a valid RFC 6455
// (version 13) opening handshake on a connection that can switch protocols.
std::optional<std::string> websocket_key_of(const net::Request& request);

// The client's address as the server records it: the peer's address, or,
// with `trust_proxy`, the right-most entry of the last X-Forwarded-For
// header (the one the proxy appended) when it is an IP address. Always the
// address's canonical text.
std::string determine_client_ip(const net::Request& request, bool trust_proxy);

// The Sec-WebSocket-Accept value for a client key.
std::string websocket_accept_value(std::string_view key);

// Answers one request on "/": 404 with an empty body unless it is a valid
// handshake, else 101 with the connection handed to `entry`.
net::Response handle_ws_upgrade(const net::Request& request, bool trust_proxy, SessionEntry entry,
                                WsSettings settings = {});

// The router with the one route "/" (GET).
net::Router build_ws_router(bool trust_proxy, SessionEntry entry, WsSettings settings = {});

}  // namespace qm::ws
