#pragma once

// Serving one accepted connection once its protocol is known.

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/address.hpp"
#include "network/router.hpp"
#include "network/stream.hpp"

namespace qm::net {

// Socket operations answer with an error code instead of throwing.
inline constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);

Task<void> serve_http1(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote);
Task<void> serve_http2(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote);

// The HTTP/2 connection preface; a connection whose first bytes are these
// speaks HTTP/2.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Current time as an IMF-fixdate for the Date header.
std::string http_date_now();

// Runs the router, turning an escaping exception into a 500 answer.
Task<Response> run_router(const Router& router, Request& request);

// Splits a request target into path, query and (absolute form) authority.
void split_target(Request& request);

}  // namespace qm::net
