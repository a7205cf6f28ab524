// The WebSocket layer's way in: a handler takes the HTTP/1.1 socket over and
// runs a Beast WebSocket on it, over plaintext and over TLS.

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "network/upgrade.hpp"
#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::net {
namespace {

using namespace test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Echoes one message, then closes.
Router echo_router() {
  Router router;
  router.get("/", [](Request& r) -> Task<Response> {
    // Only a request that can be upgraded gets a 101 with an upgrade callback; any other gets a
    // 404.
    if (!r.can_upgrade()) co_return Response::empty(404);
    Response res = Response::empty(101);
    // The callback takes ownership of the upgraded connection and moves it into the spawned
    // coroutine, so the connection lives as long as the echo does.
    res.upgrade = [](std::unique_ptr<UpgradedConnection> conn) {
      // The executor is read before the lambda's capture moves `conn`, because `conn` is null
      // after the move.
      auto ex = conn->stream.get_executor();
      asio::co_spawn(
          ex,
          [conn = std::move(conn)]() -> Task<void> {
            websocket::stream<AnyStream> ws(std::move(conn->stream));
            // The HTTP request has already been read, so accepting with conn->request does the
            // handshake without reading it from the socket again.
            co_await ws.async_accept(conn->request, asio::use_awaitable);
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, asio::use_awaitable);
            // The echo is sent back as a text frame.
            ws.text(true);
            co_await ws.async_write(buffer.data(), asio::use_awaitable);
            co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
          },
          [](std::exception_ptr) {});
    };
    co_return res;
  });
  return router;
}

template <class Ws>
void talk(Ws& ws) {
  websocket::response_type handshake;
  ws.handshake(handshake, "localhost", "/");
  EXPECT_EQ(handshake.result_int(), 101u);
  // The handshake response must not carry a Server header.
  EXPECT_EQ(handshake.find(beast::http::field::server), handshake.end());
  ws.write(asio::buffer(std::string("hi there")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hi there");
  beast::error_code ec;
  // The server closes after one echo, so the next read ends with websocket::error::closed instead
  // of data.
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

TEST(WebSocketUpgrade, EchoOverPlaintext) {
  TestServer server;
  NetworkOptions options;
  options.port = free_port();
  // Plaintext only, so no certificate is needed.
  options.no_tls = true;
  server.start(options, echo_router());
  ASSERT_TRUE(wait_listening(options.port));

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect(loopback(options.port));
  talk(ws);
}

TEST(WebSocketUpgrade, EchoOverTls) {
  TempDir tmp;
  TestServer server;
  NetworkOptions options;
  options.port = free_port();
  options.http_port = free_port();
  options.tls_cert = (tmp.path / "c.pem").string();
  options.tls_key = (tmp.path / "k.pem").string();
  ASSERT_TRUE(generate_self_signed_certificate(*options.tls_cert, *options.tls_key).ok());
  server.start(options, echo_router());
  ASSERT_TRUE(wait_listening(options.port));

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The client trusts only the server's self-signed certificate, and verify_peer fails the TLS
  // handshake on any other.
  ctx.load_verify_file(*options.tls_cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, ctx);
  // A WebSocket client offers only http/1.1.
  SSL_set_alpn_protos(ws.next_layer().native_handle(),
                      reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  ws.next_layer().next_layer().connect(loopback(options.port));
  // The TLS handshake has to finish before talk() runs the WebSocket handshake over it.
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  talk(ws);
}

}  // namespace
}  // namespace qm::net
