// The real server binary with a real WebSocket client: the path from the
// gateway through the endpoint to the request handling and back.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "qm-server/tests/support/served_server_test.hpp"
#include "qm-server/tests/support/ws_client.hpp"

namespace {

using qm::session::testing::WsClient;

class EndToEnd : public qm::testing::ServedServerTest {
 protected:
  void SetUp() override { start(with_admin()); }
};

TEST_F(EndToEnd, HelloThenLogInThroughTheWholeServer) {
  WsClient client(ports_.gateway);
  EXPECT_EQ(client.read(), R"({"Hello":{"version":"0.9.100","protocol_version":6,"min_protocol_version":6}})");

  // Not a message, and a request before log-in: neither is answered.
  ASSERT_TRUE(client.send("{}"));
  ASSERT_TRUE(client.send(R"({"DeleteMessage":{"message_id":1}})"));
  ASSERT_TRUE(client.send(R"({"Auth":{"Login":{"username":"admin","password":"wrong","protocol_version":6}}})"));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Invalid credentials"), std::string::npos) << *refused;

  ASSERT_TRUE(client.send(R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})"));
  auto accepted = client.read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->rfind(R"({"Auth":{"Success":)", 0), 0u) << *accepted;

  // A second client learns of nothing before it logs in, and is refused an
  // old protocol version.
  WsClient other(ports_.gateway);
  ASSERT_TRUE(other.read());
  ASSERT_TRUE(other.send(R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":5}}})"));
  auto old_version = other.read();
  ASSERT_TRUE(old_version);
  EXPECT_EQ(old_version->find("Success"), std::string::npos) << *old_version;

  ASSERT_TRUE(client.send(R"("Logout")"));
}

// Before log-in anyone may send; only small messages are taken then. After
// log-in the full limits hold, and a frame over its limit is refused with a
// close code, not a reset connection.
TEST_F(EndToEnd, MessageAndFrameLimitsBeforeAndAfterLogIn) {
  {
    WsClient client(ports_.gateway);
    ASSERT_TRUE(client.read());  // Hello
    // A fragmented message that passes 1 MiB, sent before log-in.
    ASSERT_TRUE(client.send_frame(std::string(512 * 1024, ' '), false));
    client.send_frame(std::string(512 * 1024 + 1, ' '), true);
    EXPECT_FALSE(client.read());
    EXPECT_EQ(client.close_reason().code, 1009);
  }
  WsClient client(ports_.gateway);
  ASSERT_TRUE(client.read());
  ASSERT_TRUE(client.send(R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})"));
  auto accepted = client.read();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->rfind(R"({"Auth":{"Success":)", 0), 0u) << *accepted;
  // A 2 MiB request is taken and answered.
  ASSERT_TRUE(client.send(R"({"ChangePassword":{"old_password":")" + std::string(2 << 20, 'a') +
                          R"(","new_password":"x"}})"));
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    auto message = client.read();
    ASSERT_TRUE(message) << "the connection ended (close code " << client.close_reason().code << " '"
                         << client.close_reason().reason << "'); the server said:\n"
                         << server_->out() << server_->err();
    answered = message->find("New password must be at least 6 characters.") != std::string::npos;
  }
  EXPECT_TRUE(answered);
  // A frame header announcing 16 MiB and one byte.
  const unsigned char header[] = {0x81, 0xFF, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 4};
  boost::asio::write(client.socket(), boost::asio::buffer(header));
  std::optional<std::string> after;
  do {
    after = client.read();
  } while (after);
  EXPECT_EQ(client.close_reason().code, 1009);
}

}  // namespace
