// Stopping the real server while clients are connected: every session, its
// connection, queues and tasks are freed, and nothing is used after it was
// freed (the test build checks both when the process exits, and a finding
// changes the exit status).

#include <gtest/gtest.h>

#include "qm-server/tests/support/served_server_test.hpp"
#include "qm-server/tests/support/ws_client.hpp"

namespace {

using qm::session::testing::WsClient;

using ShutDown = qm::testing::ServedServerTest;

TEST_F(ShutDown, SessionsStillConnectedAreFreedWhenTheServerStops) {
  start(with_admin());
  auto& server = *server_;
  const auto& ports = ports_;

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WsClient>(ports.gateway));
    ASSERT_TRUE(clients.back()->read());  // Hello
  }
  // Two sessions of the administrator (registered, following the channels,
  // the administrators' broadcast and the metrics push, each with a token
  // refresh waiting); two stay anonymous until their log-ins below.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i]->send(
        R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})"));
    auto answer = clients[i]->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind(R"({"Auth":{"Success":)", 0), 0u) << *answer;
  }

  // In flight at the signal: log-ins whose password checks run on the
  // blocking pool.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clients[2]->send(
        R"({"Auth":{"Login":{"username":"admin","password":"wrong","protocol_version":6}}})"));
    ASSERT_TRUE(clients[3]->send(
        R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})"));
  }
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  EXPECT_EQ(server.err().find("Sanitizer"), std::string::npos) << server.err();
}

}  // namespace
