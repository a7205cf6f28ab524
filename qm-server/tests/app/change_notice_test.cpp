// The change notice through the whole server: after a group change the
// requester reads its own Success and then the notice, every other logged-in
// session the notice once, and a connection that has not logged in nothing.

#include <gtest/gtest.h>

#include "qm-server/tests/support/served_server_test.hpp"
#include "qm-server/tests/support/ws_client.hpp"

namespace {

using qm::session::testing::WsClient;

constexpr const char* kSuccess = R"({"PermissionResponse":"Success"})";

class ChangeNotice : public qm::testing::ServedServerTest {
 protected:
  void SetUp() override { start(with_admin()); }

  // A connection past its Hello, logged in when `auth` is given. Whatever
  // its log-in brought is skipped: only the replies and notices of the
  // administration requests are looked at.
  std::unique_ptr<WsClient> connect(const std::string& auth = "") {
    auto client = std::make_unique<WsClient>(ports_.gateway);
    EXPECT_TRUE(client->read());
    if (auth.empty()) return client;
    EXPECT_TRUE(client->send(auth));
    EXPECT_TRUE(client->send(R"({"PermissionRequest":"GetAccentColor"})"));
    EXPECT_EQ(next_answer(*client), R"({"PermissionResponse":{"AccentColor":null}})");
    return client;
  }
  // Replies and notices of administration requests: PermissionResponse,
  // but not the metrics pushed to administrators every 2 s.
  static bool is_answer(const std::string& message) {
    return message.find("PermissionResponse") != std::string::npos &&
           message.find("ServerMetrics") == std::string::npos;
  }
  // The next answer, other messages skipped; "" after 10 s.
  static std::string next_answer(WsClient& client) {
    while (auto message = client.read()) {
      if (is_answer(*message)) return *message;
    }
    return "";
  }
  // Every answer still to come within half a second (every message with
  // `all`). A read that times out leaves the client unusable:
  // this is the last thing a test does with it.
  static std::vector<std::string> the_rest(WsClient& client, bool all = false) {
    std::vector<std::string> out;
    while (auto message = client.read(std::chrono::milliseconds(500))) {
      if (all || is_answer(*message)) out.push_back(*message);
    }
    return out;
  }
};

TEST_F(ChangeNotice, RequesterTwiceOthersOnceStrangersNever) {
  const std::string admin_login =
      R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})";
  auto requester = connect(admin_login);
  auto second_session = connect(admin_login);
  auto member = connect(
      R"({"Auth":{"Register":{"username":"mia","password":"secret1","display_name":null,"protocol_version":6}}})");
  auto stranger = connect();

  ASSERT_TRUE(requester->send(
      R"({"PermissionRequest":{"CreateGroup":{"name":"crew","description":null,"color":null,"position":5}}})"));
  EXPECT_EQ(next_answer(*requester), kSuccess);
  EXPECT_EQ(next_answer(*requester), kSuccess);
  EXPECT_EQ(next_answer(*second_session), kSuccess);
  EXPECT_EQ(next_answer(*member), kSuccess);

  // A refused change is announced to nobody.
  ASSERT_TRUE(member->send(
      R"({"PermissionRequest":{"CreateGroup":{"name":"mine","description":null,"color":null,"position":1}}})"));
  EXPECT_EQ(next_answer(*member), R"({"PermissionResponse":{"Error":"You don't have permission to do that."}})");

  EXPECT_EQ(the_rest(*requester), std::vector<std::string>{});
  EXPECT_EQ(the_rest(*second_session), std::vector<std::string>{});
  EXPECT_EQ(the_rest(*member), std::vector<std::string>{});
  EXPECT_EQ(the_rest(*stranger, true), std::vector<std::string>{});
}

}  // namespace
