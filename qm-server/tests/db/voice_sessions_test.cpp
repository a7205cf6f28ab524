/*
 * Exercises the voice-session store against a chat fixture with two channels: join, mute, deafen
 * and leave calls are made, then checked through the listing that get_voice_sessions returns.
 * Joining the same channel again replaces the user's row with a new id and cleared flags. Flag
 * changes and leaves for a user with no session succeed and change nothing. The listing follows
 * join time and loses the rows of a deleted channel. A join to a channel that does not exist is
 * refused as a database error.
 */
#include "db/voice_sessions.hpp"

#include <gtest/gtest.h>

#include "db/channels.hpp"
#include "qm-server/tests/support/chat_test_support.hpp"

namespace qm::db {
namespace {

class VoiceSessions : public testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    lounge = add_channel("lounge");
    // Two channels let a test put one user in both at once and check that leaving one channel
    // keeps the other row.
    studio = add_channel("studio", 1);
  }
  // Wraps get_voice_sessions so each test reads the current rows in one call; a failure is
  // recorded against the test and reads as an empty list, so the size checks that follow fail
  // rather than dereference an error.
  std::vector<VoiceParticipant> list() {
    auto sessions = get_voice_sessions(*db);
    EXPECT_TRUE(sessions) << sessions.error().display();
    return sessions ? *sessions : std::vector<VoiceParticipant>{};
  }
  std::int64_t lounge = 0;
  std::int64_t studio = 0;
};

TEST_F(VoiceSessions, JoiningAgainStartsAFreshRow) {
  EXPECT_TRUE(list().empty());
  ASSERT_TRUE(join_voice_channel(*db, kAnn, lounge));
  ASSERT_TRUE(set_voice_muted(*db, kAnn, lounge, true));
  auto first = list();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].username, "ann");
  EXPECT_EQ(first[0].display_name, "Annie");
  EXPECT_EQ(first[0].avatar_url, "/a.png");
  EXPECT_TRUE(first[0].is_muted);

  // A second join to the same channel with no leave in between.
  ASSERT_TRUE(join_voice_channel(*db, kAnn, lounge));
  auto second = list();
  ASSERT_EQ(second.size(), 1u);
  // A new id shows the old row was replaced, not updated; joined_at may be equal because both
  // joins can fall within one clock tick.
  EXPECT_NE(second[0].id, first[0].id);
  EXPECT_GE(second[0].joined_at, first[0].joined_at);
  // The mute set before the second join is gone, so a fresh row starts with every flag cleared.
  EXPECT_FALSE(second[0].is_muted || second[0].is_deafened || second[0].is_speaking);
}

TEST_F(VoiceSessions, FlagsAndLeaving) {
  ASSERT_TRUE(join_voice_channel(*db, kAnn, lounge));
  ASSERT_TRUE(set_voice_muted(*db, kAnn, lounge, true));
  ASSERT_TRUE(set_voice_deafened(*db, kAnn, lounge, true));
  ASSERT_TRUE(set_voice_deafened(*db, kAnn, lounge, false));
  auto sessions = list();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].is_muted);
  EXPECT_FALSE(sessions[0].is_deafened);

  // Nobody in the studio: nothing changes, nothing fails.
  ASSERT_TRUE(set_voice_muted(*db, kBob, studio, true));
  ASSERT_TRUE(leave_voice_channel(*db, kBob, studio));
  EXPECT_EQ(list().size(), 1u);

  // Ann now holds rows in both lounge and studio, so one user may be in several voice channels at
  // once.
  ASSERT_TRUE(join_voice_channel(*db, kAnn, studio));
  ASSERT_TRUE(join_voice_channel(*db, kBob, studio));
  ASSERT_TRUE(leave_voice_channel(*db, kBob, studio));
  // Bob's leave removed only his own studio row: Ann's lounge and studio rows remain.
  EXPECT_EQ(list().size(), 2u);
  // Clears every channel for the user at once, where leave_voice_channel takes one channel.
  ASSERT_TRUE(leave_all_voice_channels(*db, kAnn));
  EXPECT_TRUE(list().empty());
}

TEST_F(VoiceSessions, ListIsInJoinOrderAndFollowsDeletions) {
  // Rows are inserted out of order, at seconds 2, 1 and 3, so only sorting by joined_at yields the
  // expected order; the checks below hold only if kAnn, kBob and kCy are users 2, 3 and 4.
  exec(
      "INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES "
      "(3, ?, '2025-01-01T00:00:02+00:00'), (2, ?, '2025-01-01T00:00:01+00:00'), "
      "(4, ?, '2025-01-01T00:00:03+00:00')",
      lounge, studio, studio);
  auto sessions = list();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].user_id, kAnn);
  EXPECT_EQ(sessions[1].user_id, kBob);
  EXPECT_EQ(sessions[2].user_id, kCy);
  // The stored text carries a +00:00 offset and the expected value uses Z, so the listing must
  // parse both forms to the same instant.
  EXPECT_EQ(sessions[0].joined_at, *parse_rfc3339("2025-01-01T00:00:01Z"));

  // Studio held the rows at seconds 1 and 3, so only user 3's lounge row, at second 2, should
  // remain.
  ASSERT_TRUE(delete_channel(*db, studio));
  sessions = list();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].user_id, kBob);

  // Channel 999 was never created, so the store refuses the insert and reports it as a Database
  // error.
  auto refused = join_voice_channel(*db, kAnn, 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Database);
}

}  // namespace
}  // namespace qm::db
