// The real server binary in its default mode, TLS with a certificate of its
// own making, and a real WebSocket client over TLS: the path a fresh
// installation serves.

#include <openssl/ssl.h>

#include <csignal>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "qm-server/tests/support/server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

TEST(EndToEndTls, SelfSignedServerGreetsAndLogsInOverTls) {
  const std::string dir = qm::testing::make_temp_dir();
  // Destroyed after the server process below, which ends first.
  struct RemovedAtEnd {
    const std::string& dir;
    ~RemovedAtEnd() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } removed_at_end{dir};
  auto served = qm::testing::start_on_free_ports(
      dir,
      [](const qm::testing::FreePorts& ports) -> std::vector<std::string> {
        return {"--port",       std::to_string(ports.gateway), "--http-port",  std::to_string(ports.redirect),
                "--voice-port", std::to_string(ports.voice),   "--video-port", std::to_string(ports.video),
                "--admin",      "admin",                       "--password",   "correct horse"};
      },
      {{"NO_COLOR", "1"}});
  auto& server = *served.process;
  const auto& ports = served.ports;
  ASSERT_TRUE(served.serving) << server.out() << server.err();

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The certificate the server made for itself is the one to trust.
  tls.load_verify_file(dir + "/data/self_signed_cert.pem");
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
  // A WebSocket client offers only http/1.1.
  SSL_set_alpn_protos(ws.next_layer().native_handle(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  ws.next_layer().next_layer().connect({asio::ip::make_address("127.0.0.1"), ports.gateway});
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/");

  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()),
            R"({"Hello":{"version":"0.9.100","protocol_version":6,"min_protocol_version":6}})");
  const std::string login =
      R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})";
  ws.write(asio::buffer(login));
  buffer.consume(buffer.size());
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()).rfind(R"({"Auth":{"Success":)", 0), 0u);

  // Stopped with the session still open: the orderly stop ends with 0.
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
}

}  // namespace
