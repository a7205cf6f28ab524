// Channel announcements and channel traffic as clients see them: the real
// server on a loopback port, the real session loop, real WebSocket clients
// and a real store. What a member may not view never reaches the member, and
// a session that loses access to a channel stops receiving it at once.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "db/groups.hpp"
#include "db/moderation.hpp"
#include "db/permissions.hpp"
#include "handlers/client_session.hpp"
#include "channel_json.hpp"
#include "handlers_test_support.hpp"
#include "metrics/metrics_collector.hpp"
#include "qm-server/tests/support/network_test_support.hpp"
#include "qm-server/tests/support/ws_client.hpp"
#include "ws/endpoint.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

using namespace testing::channel_json;
using testing::register_json;
using session::testing::WsClient;

using Match = std::function<bool(const std::string&)>;

Match has(std::string part) {
  return [part = std::move(part)](const std::string& text) { return text.find(part) != std::string::npos; };
}

std::string live_error_json(const std::string& text) {
  return server_message_to_json(ServerMessage(ServerMessage::Error{text}));
}

class LiveChannels : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    port = net::test::free_port();
    net::NetworkOptions options;
    options.ip = "127.0.0.1";
    options.port = port;
    options.no_tls = true;
    server->start(options, ws::build_ws_router(state->trust_proxy, client_session_entry(state)));
    ASSERT_TRUE(net::test::wait_listening(port));
  }

  void TearDown() override {
    clients.clear();
    for (int i = 0; i < 500 && state->metrics->connection_count.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.reset();
    HandlersTest::TearDown();
  }

  // A new member, registered and logged in on a connection of its own.
  WsClient& join(const std::string& name) {
    clients.push_back(std::make_unique<WsClient>(port));
    WsClient& client = *clients.back();
    EXPECT_TRUE(client.send(register_json(name, "password1")));
    EXPECT_TRUE(next(client, has(R"("Auth":{"Success")")));
    // Everything of the log-in is in before the answer to a later request.
    EXPECT_TRUE(client.send(R"({"ChannelRequest":"GetChannels"})"));
    EXPECT_TRUE(next(client, has(R"("ChannelList")")));
    return client;
  }

  // The next message that matches, skipping others; none within the limit:
  // nothing. `skipped` collects what came before it.
  std::optional<std::string> next(WsClient& client, const Match& match,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  std::vector<std::string>* skipped = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto text = client.read(left);
      if (!text) return std::nullopt;
      if (match(*text)) return text;
      if (skipped) skipped->push_back(*text);
    }
  }

  // True when `text` did not reach the client. The session handles what
  // arrived a moment ago before it answers a request sent now, so whatever
  // it would pass on comes before the answer. (A read that times out would
  // leave the client unusable.)
  bool missed(WsClient& client, const std::string& text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(client.send(R"({"PermissionRequest":"GetIgnoredUsers"})"));
    std::vector<std::string> before;
    if (!next(client, has(R"("IgnoredUsers")"), std::chrono::seconds(10), &before)) return false;
    for (const auto& seen : before)
      if (seen.find(text) != std::string::npos) return false;
    return true;
  }

  std::int64_t id_of(const std::string& sql) { return scalar_int(sql); }

  void publish_on(std::int64_t channel_id, const std::string& text) {
    auto broadcast = session::get_channel_broadcast(*state, channel_id);
    (void)session::publish(broadcast, ServerMessage(ServerMessage::Error{text}));
  }

  std::optional<net::test::TestServer> server{std::in_place};
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<WsClient>> clients;
};

TEST_F(LiveChannels, AnnouncementsReachOnlyThoseWhoMayViewTheChannel) {
  WsClient& owner = join("owner");  // user 1: may view everything
  WsClient& ann = join("ann");      // the Default group only
  // The owner ranks with the administrators, so that a private channel he
  // makes is granted to them alone.
  exec("INSERT INTO group_memberships (user_id, group_id, added_at) "
       "SELECT 1, id, 'x' FROM user_groups WHERE name = 'Administrator'");
  db::invalidate_permission_cache(*state->db, 1);

  ASSERT_TRUE(owner.send(create_json("secret", true)));
  ASSERT_TRUE(next(owner, has(R"("ChannelCreated":{"id":)")));
  const std::int64_t secret = id_of("SELECT id FROM channels WHERE name = 'secret'");
  ASSERT_TRUE(owner.send(create_json("open", false)));
  ASSERT_TRUE(next(owner, has(R"("name":"open")")));
  const std::int64_t open = id_of("SELECT id FROM channels WHERE name = 'open'");
  // The member hears of the public channel, and heard nothing of the
  // private one announced before it.
  std::vector<std::string> skipped;
  ASSERT_TRUE(next(ann, has(R"("name":"open")"), std::chrono::seconds(10), &skipped));
  for (const auto& text : skipped) EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  ASSERT_TRUE(owner.send(update_json(secret, "secret-2")));
  ASSERT_TRUE(next(owner, has(R"("ChannelUpdated":{"id":)" + std::to_string(secret))));
  ASSERT_TRUE(owner.send(update_json(open, "open-2")));
  skipped.clear();
  ASSERT_TRUE(next(ann, has(R"("name":"open-2")"), std::chrono::seconds(10), &skipped));
  for (const auto& text : skipped) EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // A move publishes the whole list; each session passes on its share.
  ASSERT_TRUE(owner.send(move_json(open, true)));
  auto owners = next(owner, has(R"("ChannelList")"));
  auto anns = next(ann, has(R"("ChannelList")"));
  ASSERT_TRUE(owners && anns);
  EXPECT_NE(owners->find("secret-2"), std::string::npos) << *owners;
  EXPECT_NE(owners->find("open-2"), std::string::npos) << *owners;
  EXPECT_EQ(anns->find("secret"), std::string::npos) << *anns;
  EXPECT_NE(anns->find("open-2"), std::string::npos) << *anns;

  // A deletion is announced to every session.
  ASSERT_TRUE(owner.send(delete_json(secret)));
  const std::string deleted = R"({"ChannelResponse":{"ChannelDeleted":)" + std::to_string(secret) + "}}";
  EXPECT_TRUE(next(owner, has(deleted)));
  EXPECT_TRUE(next(ann, has(deleted)));
  EXPECT_FALSE(state->channel_broadcasts->contains(secret));
}

TEST_F(LiveChannels, ASessionThatMayNoLongerViewAChannelStopsReceivingIt) {
  WsClient& owner = join("owner");
  WsClient& ann = join("ann");
  WsClient& bob = join("bob");
  exec("INSERT INTO group_memberships (user_id, group_id, added_at) "
       "SELECT 1, id, 'x' FROM user_groups WHERE name = 'Administrator'");
  db::invalidate_permission_cache(*state->db, 1);
  ASSERT_TRUE(owner.send(create_json("secret", true)));
  ASSERT_TRUE(owner.send(create_json("open", false)));
  ASSERT_TRUE(next(owner, has(R"("name":"open")")));
  // Each member follows it from its announcement on: one published before
  // a session passed the announcement on would not reach that session.
  ASSERT_TRUE(next(ann, has(R"("name":"open")")));
  ASSERT_TRUE(next(bob, has(R"("name":"open")")));
  const std::int64_t secret = id_of("SELECT id FROM channels WHERE name = 'secret'");
  const std::int64_t open = id_of("SELECT id FROM channels WHERE name = 'open'");

  // Bob gains the private channel through a group and follows it by reading
  // its history.
  auto group = db::create_group(*state->db, "insiders", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(group) << group.error().display();
  ASSERT_TRUE(db::add_user_to_group(*state->db, 3, *group));
  ASSERT_TRUE(db::grant_group_permission(*state->db, *group, db::Permission::ViewChannel, secret));
  ASSERT_TRUE(bob.send(history_json(secret)));
  ASSERT_TRUE(next(bob, has(R"("ChannelHistory")")));
  publish_on(secret, "secret 1");
  EXPECT_TRUE(next(bob, has(live_error_json("secret 1"))));
  EXPECT_TRUE(next(owner, has(live_error_json("secret 1"))));
  publish_on(open, "open 1");
  EXPECT_TRUE(next(ann, has(live_error_json("open 1"))));
  EXPECT_TRUE(next(bob, has(live_error_json("open 1"))));

  // Each change of rights, then one message on the channel it concerns: the
  // user it took the channel from hears nothing more; the owner, whose rights
  // did not change, and the other users still hear it.
  struct Case {
    std::string what;
    std::function<void()> change;
    std::int64_t channel;
    WsClient* loses;
    WsClient* keeps;
  };
  const std::int64_t insiders = *group;
  const Case cases[] = {
      {"grant revoked",
       [&] { ASSERT_TRUE(db::revoke_group_permission(*state->db, insiders, db::Permission::ViewChannel, secret)); },
       secret, &bob, &owner},
      {"user banned", [&] { ASSERT_TRUE(db::ban_user(*state->db, 2, std::nullopt)); }, open, &ann, &bob},
  };
  int round = 2;
  for (const Case& c : cases) {
    c.change();
    const std::string text = "after " + c.what;
    publish_on(c.channel, text);
    EXPECT_TRUE(next(*c.keeps, has(live_error_json(text)))) << c.what;
    if (c.keeps != &owner) {
      EXPECT_TRUE(next(owner, has(live_error_json(text)))) << c.what;
    }
    EXPECT_TRUE(missed(*c.loses, live_error_json(text))) << c.what;
    // And so it stays for the channel's later messages.
    const std::string later = "later " + std::to_string(round);
    publish_on(c.channel, later);
    EXPECT_TRUE(next(*c.keeps, has(live_error_json(later)))) << c.what;
    EXPECT_TRUE(missed(*c.loses, live_error_json(later))) << c.what;
    ++round;
  }
  // Bob still follows the public channel he may view.
  publish_on(open, "open 2");
  EXPECT_TRUE(next(bob, has(live_error_json("open 2"))));
}

}  // namespace
}  // namespace qm::handlers
