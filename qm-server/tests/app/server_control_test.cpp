// The real binary ending sessions and itself on an administrator's request:
// a kicked member's connections closed by the server (also one whose client
// ignores the notice), a restart that serves again on the same ports with
// the same arguments, and an emergency stop that exits 0.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "qm-server/tests/support/served_server_test.hpp"
#include "qm-server/tests/support/ws_client.hpp"

namespace {

using qm::session::testing::WsClient;

std::string login(const std::string& user, const std::string& password) {
  return R"({"Auth":{"Login":{"username":")" + user + R"(","password":")" + password + R"(","protocol_version":6}}})";
}
std::string registration(const std::string& user) {
  return R"({"Auth":{"Register":{"username":")" + user +
         R"(","password":"password1","display_name":null,"protocol_version":6}}})";
}

// Reads until a message holding `text` arrives; false when the connection
// ends or goes quiet first.
bool read_until(WsClient& client, const std::string& text) {
  while (auto message = client.read()) {
    if (message->find(text) != std::string::npos) return true;
  }
  return false;
}

// Reads what the peer sent without answering it; true once the peer has
// closed the connection.
bool reaches_end_of_stream(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wanted{fd, POLLIN, 0};
    if (::poll(&wanted, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset: closed as well
  }
  return false;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class ServerControl : public qm::testing::ServedServerTest {
 protected:
  void SetUp() override { start(with_admin()); }

  // A logged-in client of the account.
  std::unique_ptr<WsClient> session_of(const std::string& auth_request) {
    auto client = std::make_unique<WsClient>(ports_.gateway);
    EXPECT_TRUE(client->read());  // Hello
    EXPECT_TRUE(client->send(auth_request));
    EXPECT_TRUE(read_until(*client, R"({"Auth":{"Success")"));
    return client;
  }

};

TEST_F(ServerControl, AKickedMembersConnectionsAreClosedByTheServer) {
  auto admin = session_of(login("admin", "correct horse"));
  auto first = session_of(registration("bob"));
  auto second = session_of(login("bob", "password1"));
  // This client never reads again: it ignores the notice.
  auto deaf = session_of(login("bob", "password1"));

  ASSERT_TRUE(admin->send(R"({"PermissionRequest":{"KickUser":{"user_id":2}}})"));
  EXPECT_TRUE(read_until(*admin, R"({"PermissionResponse":"Success"})"));
  for (WsClient* client : {first.get(), second.get()}) {
    EXPECT_TRUE(read_until(*client, R"({"Kicked":{"reason":"You were kicked by a moderator."}})"));
    // Nothing after the notice: the server closes the connection.
    EXPECT_FALSE(client->read());
    EXPECT_EQ(client->close_reason().code, 1000);
  }
  // The last session ends too; the connection of the client that does not
  // answer the closing frame is cut after the grace period, long before the
  // closing handshake's own 30 s limit.
  EXPECT_TRUE(server_->wait_for_output("'[unnamed]' disconnected (last session)", std::chrono::seconds(15)))
      << server_->out();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(reaches_end_of_stream(deaf->socket().native_handle(), std::chrono::seconds(3)));

  // A kick stores nothing: bob logs in again.
  auto back = session_of(login("bob", "password1"));
}

TEST_F(ServerControl, RestartServesAgainOnTheSamePortsWithTheSameArguments) {
  auto admin = session_of(login("admin", "correct horse"));
  ASSERT_TRUE(admin->send(R"({"PermissionRequest":"RestartServer"})"));
  EXPECT_TRUE(read_until(*admin, R"({"PermissionResponse":"Success"})"));
  EXPECT_FALSE(admin->read(std::chrono::seconds(15))) << "the old process drops the connection";

  // The same process id, replaced; it binds both relays and the gateway again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::unique_ptr<WsClient> again;
  while (!again && std::chrono::steady_clock::now() < deadline) {
    try {
      if (count_of(server_->out(), "Voice server listening on port " + std::to_string(ports_.voice)) >= 2)
        again = std::make_unique<WsClient>(ports_.gateway);
    } catch (const std::exception&) {
    }
    if (!again) {
      (void)server_->wait_for_output("\x01", std::chrono::milliseconds(200));  // collects output meanwhile
    }
  }
  ASSERT_TRUE(again) << server_->out() << server_->err();
  EXPECT_EQ(count_of(server_->out(), "[VideoServer] Listening on port " + std::to_string(ports_.video)), 2u);
  ASSERT_TRUE(again->read());  // Hello
  ASSERT_TRUE(again->send(login("admin", "correct horse")));
  EXPECT_TRUE(read_until(*again, R"({"Auth":{"Success")"));
}

TEST_F(ServerControl, EmergencyStopExitsWithStatusZero) {
  auto admin = session_of(login("admin", "correct horse"));
  ASSERT_TRUE(admin->send(R"({"PermissionRequest":"EmergencyStop"})"));
  EXPECT_TRUE(read_until(*admin, R"({"PermissionResponse":"Success"})"));
  EXPECT_EQ(server_->wait(std::chrono::seconds(15)), 0) << server_->out() << server_->err();
  server_.reset();
}

}  // namespace
