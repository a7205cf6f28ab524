// The change notice through the whole server: after a group change the
// requester reads its own Success and then the notice, every other logged-in
// session the notice once, and a connection that has not logged in nothing.

#include <gtest/gtest.h>

#include "qm-server/tests/support/server_process.hpp"
#include "qm-server/tests/support/ws_client.hpp"

namespace {

using qm::testing::ServerProcess;
using qm::ws::testing::WsClient;

constexpr const char* kSuccess = R"({"PermissionResponse":"Success"})";

class ChangeNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qm::testing::make_temp_dir();
    ports_ = qm::testing::pick_free_ports();
    auto args = qm::testing::plaintext_args(ports_);
    args.insert(args.end(), {"--admin", "admin", "--password", "correct horse"});
    server_ = std::make_unique<ServerProcess>(dir_, args, std::map<std::string, std::string>{{"NO_COLOR", "1"}});
    ASSERT_TRUE(server_->wait_for_gateway(ports_.gateway)) << server_->out() << server_->err();
  }
  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGINT);
    EXPECT_EQ(server_->wait(), 0) << server_->out() << server_->err();
  }

  // A connection past its Hello, logged in when `auth` is given, with
  // everything its log-in brought already read.
  std::unique_ptr<WsClient> connect(const std::string& auth = "") {
    auto client = std::make_unique<WsClient>(ports_.gateway);
    EXPECT_TRUE(client->read());
    if (auth.empty()) return client;
    EXPECT_TRUE(client->send(auth));
    auto first = client->read();
    EXPECT_TRUE(first && first->find("Success") != std::string::npos) << (first ? *first : "nothing");
    drain(*client);
    return client;
  }
  static std::vector<std::string> drain(WsClient& client) {
    std::vector<std::string> out;
    while (auto message = client.read(std::chrono::milliseconds(300))) out.push_back(*message);
    return out;
  }
  static std::vector<std::string> notices(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.find("PermissionResponse") != std::string::npos) out.push_back(m);
    return out;
  }

  std::string dir_;
  qm::testing::FreePorts ports_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ChangeNotice, RequesterTwiceOthersOnceStrangersNever) {
  const std::string admin_login =
      R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})";
  auto requester = connect(admin_login);
  auto second_session = connect(admin_login);
  auto member = connect(
      R"({"Auth":{"Register":{"username":"mia","password":"secret1","display_name":null,"protocol_version":6}}})");
  auto stranger = connect();
  drain(*requester);
  drain(*second_session);

  ASSERT_TRUE(requester->send(
      R"({"PermissionRequest":{"CreateGroup":{"name":"crew","description":null,"color":null,"position":5}}})"));
  EXPECT_EQ(notices(drain(*requester)), (std::vector<std::string>{kSuccess, kSuccess}));
  EXPECT_EQ(notices(drain(*second_session)), std::vector<std::string>{kSuccess});
  EXPECT_EQ(notices(drain(*member)), std::vector<std::string>{kSuccess});
  EXPECT_TRUE(drain(*stranger).empty());

  // A refused change is announced to nobody.
  ASSERT_TRUE(member->send(
      R"({"PermissionRequest":{"CreateGroup":{"name":"mine","description":null,"color":null,"position":1}}})"));
  EXPECT_EQ(notices(drain(*member)),
            std::vector<std::string>{R"({"PermissionResponse":{"Error":"You don't have permission to do that."}})"});
  EXPECT_TRUE(notices(drain(*requester)).empty());
}

}  // namespace
