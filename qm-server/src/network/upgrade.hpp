#pragma once

// For the WebSocket layer only: the connection a 101 answer takes over.
// A handler that wants the socket returns a Response whose `upgrade` is set;
// the HTTP/1.1 connection then writes nothing itself and hands over:
//
//   websocket::stream<qm::net::AnyStream> ws(std::move(conn->stream));
//   co_await ws.async_accept(conn->request, ...);   // writes the 101 answer
//
// Bytes the client sent after its request are already put back in front of
// the stream, and the "Server" line the WebSocket library puts in its 101
// answer is left out on the way.

#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "network/address.hpp"
#include "network/stream.hpp"

namespace qm::net {

struct UpgradedConnection {
  AnyStream stream;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  SocketAddress remote;
};

// The WebSocket stream's closing hooks, found by argument-dependent lookup.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

inline void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
  stream.close();
  ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, AnyStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace qm::net
