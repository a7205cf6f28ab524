// The server figures against a real store, and their push on the
// administrators' broadcast from a real io_context.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/message_counts.hpp"
#include "db/statistics.hpp"
#include "metrics/metrics_collector.hpp"
#include "qm-server/tests/support/community_fixture.hpp"
#include "session/metrics_push.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::session {
namespace {

namespace asio = boost::asio;
using testing::CommunityTest;

class MetricsPushTest : public CommunityTest {
 protected:
  ServerMetrics collect() {
    ServerMetrics out;
    test::ThreadedContext ctx;
    ctx.spawn([](std::shared_ptr<AppState> s, ServerMetrics& figures) -> asio::awaitable<void> {
      figures = co_await collect_server_metrics(*s);
    }(state, out));
    ctx.run();
    return out;
  }

  void add_message(const std::string& created_at) {
    run("INSERT INTO messages (content, user_id, channel_id, created_at) VALUES ('m', ?, ?, ?)", owner, general,
        created_at);
  }

  bool counts_kept() {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 'message_day_counts'");
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_int64(0); });
    return row && *row && **row == 1;
  }
};

TEST_F(MetricsPushTest, VoiceChannelsWithMembersAreCounted) {
  asio::io_context io;
  state->voice_server = std::make_shared<voice::VoiceServer>(asio::ip::udp::socket(io), 4077);
  state->voice_server->add_voice_participant(owner, 7, true);
  state->voice_server->add_voice_participant(member, 7, false);
  state->voice_server->add_voice_participant(member, 8, true);
  EXPECT_EQ(collect().voice_channels_active, 2u);
  state->voice_server->disconnect_voice_user(member);
  EXPECT_EQ(collect().voice_channels_active, 1u);
  state->voice_server.reset();  // its socket belongs to `io`
}

TEST_F(MetricsPushTest, FiguresMatchTheStoreAndFollowItsChanges) {
  const DateTime now = DateTime::now();
  const std::int64_t midnight = now.seconds - now.seconds % 86'400;
  add_message(DateTime::from_unix(midnight - 1).to_rfc3339_offset());            // 23:59:59 yesterday
  add_message(DateTime::from_unix(midnight, 500'000'000).to_rfc3339_offset());   // today
  add_message(DateTime::from_unix(midnight + 60).to_rfc3339_z());
  add_message("not a time");
  state->metrics->connection_count = 3;

  ServerMetrics first = collect();
  EXPECT_EQ(first.total_users, 4u);  // the reserved user is not counted
  EXPECT_EQ(first.total_channels, 3u);
  EXPECT_EQ(first.total_messages, 4u);
  EXPECT_EQ(first.messages_today, 2u);
  EXPECT_EQ(first.online_users, 3u);
  EXPECT_EQ(first.voice_channels_active, 0u);
  EXPECT_EQ(first.video_streams_active, 0u);
  EXPECT_GT(first.db_size, 0.0);
  EXPECT_GT(first.memory_usage, 0.0);
  EXPECT_GE(first.uptime, 0);

  // Kept counts follow stores, deletions and a whole channel going, and
  // agree with counting the table itself.
  add_message(now.to_rfc3339_offset());
  run("DELETE FROM messages WHERE content = 'm' AND created_at = ?",
      DateTime::from_unix(midnight - 1).to_rfc3339_offset());
  ServerMetrics second = collect();
  EXPECT_EQ(second.total_messages, 4u);
  EXPECT_EQ(second.messages_today, 3u);
  EXPECT_EQ(static_cast<std::int64_t>(second.total_messages), *db::count_messages(*state->db));
  EXPECT_EQ(static_cast<std::int64_t>(second.messages_today), *db::count_messages_today(*state->db));

  run("UPDATE messages SET created_at = ? WHERE content = 'not a time'", now.to_rfc3339_offset());
  run("DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY id LIMIT 1)");
  ServerMetrics third = collect();
  EXPECT_EQ(static_cast<std::int64_t>(third.total_messages), *db::count_messages(*state->db));
  EXPECT_EQ(static_cast<std::int64_t>(third.messages_today), *db::count_messages_today(*state->db));
  run("DELETE FROM messages");
  ServerMetrics emptied = collect();
  EXPECT_EQ(emptied.total_messages, 0u);
  EXPECT_EQ(emptied.messages_today, 0u);

  // Yesterday's late message is not today's, whatever the local zone.
  auto counts = db::read_message_counts(*state->db, DateTime::from_unix(midnight - 1));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->today, 0);
}

TEST_F(MetricsPushTest, CountsTakenOverFromAnExistingStoreOnce) {
  add_message(DateTime::now().to_rfc3339_offset());
  add_message("2020-05-05T10:00:00+00:00");
  ASSERT_TRUE(db::ensure_message_counts(*state->db));
  ASSERT_TRUE(db::ensure_message_counts(*state->db));  // a second time changes nothing
  auto counts = db::read_message_counts(*state->db);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (db::MessageCounts{2, 1}));
}

TEST_F(MetricsPushTest, AFailingStoreGivesZeroFiguresNotAnError) {
  state->db->close();
  ServerMetrics figures = collect();
  EXPECT_EQ(figures.db_size, 0.0);
  EXPECT_EQ(figures.total_users, 0u);
  EXPECT_EQ(figures.total_channels, 0u);
  EXPECT_EQ(figures.total_messages, 0u);
  EXPECT_EQ(figures.messages_today, 0u);
  EXPECT_GT(figures.memory_usage, 0.0);
}

// Nothing is gathered while no administrator listens; once one does, the
// figures come on every tick, with their keys in order. A member's session
// follows only the server-wide broadcast and receives none.
TEST_F(MetricsPushTest, AdministratorsReceiveThePushMembersDoNot) {
  asio::io_context io;
  asio::co_spawn(io, metrics_broadcast_task(clone_app_state(*state), std::chrono::milliseconds(20)),
                 asio::detached);
  std::thread worker([&] { io.run(); });

  ServerBroadcastReceiver member = state->broadcast_tx->subscribe();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several ticks without an administrator
  EXPECT_FALSE(counts_kept());  // no statement ran

  std::vector<std::string> received;
  {
    ServerBroadcastReceiver admin_rx = state->admin_tx->subscribe();
    for (int waited = 0; received.size() < 2 && waited < 500; ++waited) {
      auto item = admin_rx.try_receive();
      if (item.status == runtime::BroadcastStatus::Message) {
        received.push_back(item.message->json());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // With the administrator gone the task only waits on its timer, so it is
  // not in the middle of a store job when the loop stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io.stop();
  worker.join();

  ASSERT_EQ(received.size(), 2u);
  const std::string& json = received[0];
  EXPECT_EQ(json.rfind("{\"PermissionResponse\":{\"ServerMetrics\":{\"cpu_usage\":", 0), 0u) << json;
  std::size_t at = 0;
  for (const char* key : {"\"cpu_usage\"", "\"memory_usage\"", "\"db_size\"", "\"uptime\"", "\"total_users\"",
                          "\"online_users\"", "\"total_channels\"", "\"voice_channels_active\"",
                          "\"video_streams_active\"", "\"total_messages\"", "\"messages_today\""}) {
    std::size_t found = json.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << json;
    at = found;
  }
  EXPECT_NE(json.find("\"total_users\":4,"), std::string::npos) << json;
  EXPECT_EQ(member.try_receive().status, runtime::BroadcastStatus::Empty);
}

}  // namespace
}  // namespace qm::session
