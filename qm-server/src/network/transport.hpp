#pragma once

// Building AnyStream from Asio sockets; only the listener includes this.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "network/stream.hpp"

namespace qm::net {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;

AnyStream make_plain_stream(TcpSocket socket);
// The handshake must already be complete.
AnyStream make_tls_stream(std::shared_ptr<TlsSocket> socket);

}  // namespace qm::net
