// Channel announcements and channel traffic as clients see them: the real
// server on a loopback port, the real session loop, real WebSocket clients
// and a real store. What a member may not view never reaches the member, and
// a session that loses access to a channel stops receiving it at once.
// Connections are served on contexts of one thread each, as the server
// binary serves them: a session waiting for its next event then has channel
// messages passed on without being woken (session/event_poll.hpp), and the
// order, lag and stall rules must hold across both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <thread>

#include "db/groups.hpp"
#include "db/moderation.hpp"
#include "db/permissions.hpp"
#include "handlers/client_session.hpp"
#include "channel_json.hpp"
#include "handlers_test_support.hpp"
#include <boost/json/parse.hpp>

#include "json/codec.hpp"
#include "metrics/metrics_collector.hpp"
#include "qm-server/tests/support/network_test_support.hpp"
#include "qm-server/tests/support/ws_client.hpp"
#include "protocol/client_message.hpp"
#include "runtime/rate_limiter.hpp"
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
    before_serving();
    server->start(options, ws::build_ws_router(state->trust_proxy, client_session_entry(state), ws_settings));
    ASSERT_TRUE(net::test::wait_listening(port));
  }

  // With the state made, before any connection is served.
  virtual void before_serving() {}

  void TearDown() override {
    clients.clear();
    for (int i = 0; i < 500 && state->metrics->connection_count.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.reset();
    HandlersTest::TearDown();
  }

  // A new member, registered and logged in on a connection of its own
  // (`receive_buffer`: see WsClient).
  WsClient& join(const std::string& name, int receive_buffer = 0) {
    clients.push_back(std::make_unique<WsClient>(port, receive_buffer));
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

  // The owner (user 1) made an administrator, and a public channel "open"
  // that he creates; its id.
  std::int64_t open_channel(WsClient& owner) {
    exec("INSERT INTO group_memberships (user_id, group_id, added_at) "
         "SELECT 1, id, 'x' FROM user_groups WHERE name = 'Administrator'");
    db::invalidate_permission_cache(*state->db, 1);
    EXPECT_TRUE(owner.send(create_json("open", false)));
    EXPECT_TRUE(next(owner, has(R"("name":"open")")));
    return id_of("SELECT id FROM channels WHERE name = 'open'");
  }

  // Ends a client's connection; its session ends on its own.
  void drop(WsClient& client) {
    for (auto& held : clients)
      if (held.get() == &client) held.reset();
  }

  void wait_for_connections(std::size_t count) {
    for (int i = 0; i < 500 && state->metrics->connection_count.load() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::optional<net::test::TestServer> server{std::in_place, 2};
  ws::WsSettings ws_settings;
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

// One client may keep a channel busy: the per-user send limit is lifted.
class BusyChannel : public LiveChannels {
 protected:
  void before_serving() override {
    state->send_rate_limiter =
        std::make_shared<runtime::KeyedRateLimiter<std::int64_t>>(runtime::RateQuota::per_second(1'000'000, 1'000'000));
  }

  static std::string chat_to(std::int64_t channel_id, const std::string& content) {
    Message message;
    message.content = content;
    message.channel_id = channel_id;
    return json::encode(ClientMessage{ClientMessage::Chat{std::move(message)}});
  }
};

// Each reader's session answers history requests, through its queue, while
// the channel's messages keep coming, straight to the connection whenever
// the session waits for its next event. A message that reached the client
// before a page was published before the page was read, so the page holds
// it: nothing published after the read may overtake the page. The live
// messages arrive each once, in the order stored.
TEST_F(BusyChannel, ChannelMessagesKeepTheirStoredOrderAmongTheSessionsOwnReplies) {
  WsClient& owner = join("owner");
  const std::int64_t open = open_channel(owner);
  constexpr std::size_t kReaders = 3;
  std::vector<WsClient*> readers;
  for (std::size_t r = 0; r < kReaders; ++r) readers.push_back(&join("reader" + std::to_string(r)));
  constexpr std::size_t kMessages = 600;
  std::jthread sender([&] {
    for (std::size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(owner.send(chat_to(open, "m" + std::to_string(i))));
  });

  struct Seen {
    std::vector<std::int64_t> live;
    int pages = 0;
  };
  std::vector<Seen> seen(kReaders);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // A few requests at a time, so that replies are often still queued when
  // a channel message comes.
  auto read_along = [&](WsClient& reader, Seen& out) {
    constexpr int kRequests = 4;
    while (out.live.size() < kMessages && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(reader.send(history_json(open)));
      for (int pages = 0; pages < kRequests;) {
        auto text = reader.read();
        ASSERT_TRUE(text) << "after " << out.live.size() << " messages and " << out.pages << " pages";
        const boost::json::object frame = boost::json::parse(*text).as_object();
        if (const auto* chat = frame.if_contains("Chat")) {
          const auto& message = chat->as_object();
          if (message.at("channel_id") != open) continue;
          const std::int64_t id = message.at("id").as_int64();
          if (!out.live.empty()) {
            ASSERT_GT(id, out.live.back()) << "out of the stored order";
          }
          out.live.push_back(id);
          continue;
        }
        const auto* response = frame.if_contains("ChannelResponse");
        const auto* history = response ? response->as_object().if_contains("ChannelHistory") : nullptr;
        if (history == nullptr) continue;
        ++pages;
        ++out.pages;
        std::int64_t newest = 0;
        for (const auto& m : history->as_object().at("messages").as_array())
          newest = std::max(newest, m.as_object().at("id").as_int64());
        if (!out.live.empty()) {
          ASSERT_LE(out.live.back(), newest) << "a message published after page " << out.pages << " was read came before it";
        }
      }
    }
  };
  {
    std::vector<std::jthread> reading;
    for (std::size_t r = 0; r < kReaders; ++r) reading.emplace_back([&, r] { read_along(*readers[r], seen[r]); });
  }
  sender.join();
  const std::string in_channel = " FROM messages WHERE channel_id = " + std::to_string(open);
  ASSERT_EQ(static_cast<std::int64_t>(kMessages), id_of("SELECT COUNT(*)" + in_channel));
  for (const Seen& reader : seen) {
    EXPECT_GT(reader.pages, kReaders);
    ASSERT_EQ(reader.live.size(), kMessages);
    EXPECT_EQ(reader.live.front(), id_of("SELECT MIN(id)" + in_channel));
    EXPECT_EQ(reader.live.back(), id_of("SELECT MAX(id)" + in_channel));
  }
}

// The number a message published by the tests below starts with; none for
// anything else.
std::optional<int> numbered(const std::string& text) {
  static const std::string kStart = R"({"Error":")";
  if (text.rfind(kStart, 0) != 0 || text.size() == kStart.size() || !std::isdigit(text[kStart.size()]))
    return std::nullopt;
  return std::atoi(text.c_str() + kStart.size());
}

// A client that stops reading fills the socket, then what the connection
// holds unsent, then its session's queue; the session then waits, and falls
// behind the channel, which keeps only its latest messages. When the client
// reads again it gets what was on its way, then the oldest message kept and
// everything after it; a client that reads all along (and that the
// publisher waits for) loses nothing.
TEST_F(LiveChannels, AReaderThatFallsBehindTheChannelGoesOnWithTheOldestMessageKept) {
  WsClient& owner = join("owner");
  const std::int64_t open = open_channel(owner);
  drop(owner);
  WsClient& slow = join("slow", 4096);
  WsClient& steady = join("steady");
  // 16 MiB: beyond the kernel's buffers, 32 KiB unsent and 1024 queued
  // messages of the slow client.
  constexpr int kMessages = 4000;
  const std::string pad(4096, 'p');
  std::atomic<int> steady_read{0};
  std::jthread steady_reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto text = next(steady, [](const std::string& t) { return numbered(t).has_value(); });
      ASSERT_TRUE(text) << i;
      ASSERT_EQ(*text, live_error_json(std::to_string(i) + ":" + pad));
      steady_read = i + 1;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < kMessages; ++i) {
    while (i - steady_read.load() > 32 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    publish_on(open, std::to_string(i) + ":" + pad);
  }
  steady_reader.join();

  std::vector<int> got;
  while (got.empty() || got.back() != kMessages - 1) {
    auto text = slow.read();
    ASSERT_TRUE(text) << "after " << got.size() << " messages";
    if (auto number = numbered(*text)) {
      if (!got.empty()) {
        ASSERT_GT(*number, got.back());
      }
      got.push_back(*number);
    }
  }
  ASSERT_LT(got.size(), static_cast<std::size_t>(kMessages));
  // After the last gap: from a message the channel still kept to the last.
  std::size_t after_gap = 0;
  for (std::size_t i = 1; i < got.size(); ++i)
    if (got[i] != got[i - 1] + 1) after_gap = i;
  ASSERT_GT(after_gap, 0u);
  EXPECT_GE(got[after_gap], kMessages - static_cast<int>(std::bit_ceil(session::kBroadcastCapacity)));
}

class ShortStallLimit : public LiveChannels {
 protected:
  ShortStallLimit() { ws_settings.write_stall_limit = std::chrono::milliseconds(1000); }
};

// A write that has made no progress for the stall limit ends the
// connection, whichever way the frames reached it; the other reader of the
// channel is served as before.
TEST_F(ShortStallLimit, AReaderThatReadsNothingIsClosedAtTheStallLimitAndNobodyElseWaits) {
  WsClient& owner = join("owner");
  const std::int64_t open = open_channel(owner);
  drop(owner);
  wait_for_connections(0);
  WsClient& stuck = join("stuck", 4096);
  WsClient& reader = join("reader");
  ASSERT_EQ(state->metrics->connection_count.load(), 2u);
  // 16 MiB: more than the kernel buffers on both sides of the stuck client
  // hold, so only its writes can stall.
  const std::string payload(256 * 1024, 's');
  constexpr int kMessages = 64;
  for (int i = 0; i < kMessages; ++i) {
    publish_on(open, std::to_string(i) + payload);
    ASSERT_TRUE(next(reader, has(live_error_json(std::to_string(i) + payload)))) << i;
  }
  wait_for_connections(1);
  EXPECT_EQ(state->metrics->connection_count.load(), 1u);

  publish_on(open, "after");
  EXPECT_TRUE(next(reader, has(live_error_json("after"))));
  // The stuck client gets what had reached the kernel, then the end.
  int received = 0;
  while (received <= kMessages && stuck.read(std::chrono::seconds(10))) ++received;
  EXPECT_LT(received, kMessages);
  EXPECT_TRUE(stuck.error);
}

}  // namespace
}  // namespace qm::handlers
