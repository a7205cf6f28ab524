// The channel-list push after a slow-mode change: every logged-in session
// gets its own user's view, against a real store and real session queues.

#include <gtest/gtest.h>

#include "qm-server/tests/support/community_fixture.hpp"
#include "db/moderation.hpp"
#include "session/channel_push.hpp"

namespace qm::session {
namespace {

namespace asio = boost::asio;
using testing::CommunityTest;
using testing::QueuedSession;

// Unpacks the channel list from a pushed message; std::get throws if the message holds another
// alternative, which fails the calling test.
const std::vector<Channel>& channel_list(const ws::OutgoingMessage& message) {
  const auto& response = std::get<ServerMessage::ChannelResponse>(message->message().value);
  return std::get<ChannelResponse::ChannelList>(response.value.value).value;
}

class ChannelPushTest : public CommunityTest {
 protected:
  // The snapshot is taken when push_now is called, so only sessions registered by then are pushed
  // to; run() returns once the task has finished.
  void push_now() {
    test::ThreadedContext ctx;
    ctx.spawn(push_channel_list_task(snapshot_user_sessions(*state), state->db));
    ctx.run();
  }
};

TEST_F(ChannelPushTest, EverySessionGetsItsOwnUsersViewWithTheNewDelay) {
  // The admin user gets three handles, one of which, ended, loses its receiver below; member and
  // insider get one each.
  QueuedSession admin_a(0), admin_b(1), member_a(2), insider_a(3), ended(4);
  add_session_handle(*state, admin, admin_a.handle);
  add_session_handle(*state, admin, ended.handle);
  add_session_handle(*state, admin, admin_b.handle);
  add_session_handle(*state, member, member_a.handle);
  add_session_handle(*state, insider, insider_a.handle);
  ended.queue.second = ws::make_message_queue().second;  // its session has gone
  // Two channels at the same position are listed by id.
  run("UPDATE channels SET position = 0");
  // An unread message in the general channel for everyone.
  run("INSERT INTO messages (content, user_id, channel_id, created_at) VALUES ('x', ?, ?, "
      "'2026-01-01T00:00:00+00:00')",
      owner, general);

  // The delay is stored before the push, so every list read afterwards carries 30 for general.
  ASSERT_TRUE(db::set_slow_mode(*state->db, general, 30));
  push_now();

  auto admin_got_a = admin_a.drain();
  auto admin_got_b = admin_b.drain();
  auto member_got = member_a.drain();
  auto insider_got = insider_a.drain();
  // Each live session gets exactly one push, both of the admin's included, and the handle without
  // a receiver does not stop the others.
  ASSERT_EQ(admin_got_a.size(), 1u);
  ASSERT_EQ(admin_got_b.size(), 1u);
  ASSERT_EQ(member_got.size(), 1u);
  ASSERT_EQ(insider_got.size(), 1u);

  // The member's list lacks secret while admin and insider see it; with every position set to 0
  // the lists come in id order.
  EXPECT_EQ(ids(channel_list(admin_got_a[0])), (std::vector<std::int64_t>{general, lounge, secret}));
  EXPECT_EQ(channel_list(admin_got_a[0]), channel_list(admin_got_b[0]));
  EXPECT_EQ(ids(channel_list(member_got[0])), (std::vector<std::int64_t>{general, lounge}));
  EXPECT_EQ(ids(channel_list(insider_got[0])), (std::vector<std::int64_t>{general, lounge, secret}));

  // General comes first and carries the new delay and the one unread message inserted above, while
  // lounge keeps 0 for both.
  const Channel& pushed = channel_list(member_got[0])[0];
  EXPECT_EQ(pushed.slow_mode_delay, 30u);
  EXPECT_EQ(pushed.unread_count, 1u);
  EXPECT_EQ(channel_list(member_got[0])[1].slow_mode_delay, 0u);
  EXPECT_EQ(channel_list(member_got[0])[1].unread_count, 0u);

  // The wire form of the push.
  const std::string json = member_got[0]->json();
  // rfind from position 0 only matches at the start, so this checks that the JSON begins with the
  // channel-list wrapper.
  EXPECT_EQ(json.rfind("{\"ChannelResponse\":{\"ChannelList\":[{\"id\":", 0), 0u) << json;
  EXPECT_NE(json.find("\"slow_mode_delay\":30"), std::string::npos);
}

TEST_F(ChannelPushTest, SessionsThatLogInLaterAreNotInTheSnapshotAndNobodyOnlineMeansNothing) {
  SessionSnapshot empty = snapshot_user_sessions(*state);
  EXPECT_TRUE(empty.empty());
  push_now();  // no user: ends at once

  QueuedSession early(0), late(1);
  add_session_handle(*state, member, early.handle);
  SessionSnapshot snapshot = snapshot_user_sessions(*state);
  // Registered after the snapshot was taken, so this insider session is not pushed to.
  add_session_handle(*state, insider, late.handle);
  test::ThreadedContext ctx;
  ctx.spawn(push_channel_list_task(std::move(snapshot), state->db));
  ctx.run();
  EXPECT_EQ(early.drain().size(), 1u);
  EXPECT_TRUE(late.drain().empty());
}

TEST_F(ChannelPushTest, AUserWhoseListCannotBeReadIsSkipped) {
  QueuedSession member_a(0);
  add_session_handle(*state, member, member_a.handle);
  // With the store closed the member's list cannot be read, and the session gets nothing at all
  // rather than an error.
  state->db->close();
  push_now();
  EXPECT_TRUE(member_a.drain().empty());
}

}  // namespace
}  // namespace qm::session
