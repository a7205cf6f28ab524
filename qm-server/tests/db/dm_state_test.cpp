/*
 * Checks how the direct-message state functions build a user's recent-partner list and per-partner
 * unread counts from messages and dm_states rows. The fixture's helpers unwrap each query; on
 * error they record a failure and return an empty result, so the test keeps going. state() writes
 * a dm_states row directly to set read markers and hide times. Timestamps come from at(), so a
 * larger second is a later time. The tests pin down that a message counts as new only when stamped
 * after a marker or hide time, not at it.
 */
#include "db/dm_state.hpp"

#include <gtest/gtest.h>

#include "qm-server/tests/support/chat_test_support.hpp"

namespace qm::db {
namespace {

class DmState : public testing::ChatTest {
 protected:
  // Adds the given seconds to one fixed base, so at(3) and at(30) differ only in time and order
  // like their arguments, and equal seconds give equal text.
  static std::string at(int second) { return DateTime::from_unix(1'735'689'600 + second).to_rfc3339_offset(); }

  std::vector<std::int64_t> recent(std::int64_t user_id) {
    auto partners = get_recent_dm_partners(*db, user_id);
    EXPECT_TRUE(partners) << partners.error().display();
    return partners ? *partners : std::vector<std::int64_t>{};
  }
  std::unordered_map<std::int64_t, std::int64_t> unread(std::int64_t user_id) {
    auto counts = get_dm_unread_counts(*db, user_id);
    EXPECT_TRUE(counts) << counts.error().display();
    return counts ? *counts : std::unordered_map<std::int64_t, std::int64_t>{};
  }
  // A dm_states row with chosen times.
  void state(std::int64_t user_id, std::int64_t partner_id, const std::string& read,
             std::optional<std::string> hidden = std::nullopt) {
    // The upsert overwrites both columns on an existing pair, so a later call replaces the marker
    // and the hide time together rather than adding a second row.
    exec(
        "INSERT INTO dm_states (user_id, partner_id, last_read_at, hidden_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, partner_id) DO UPDATE SET last_read_at = excluded.last_read_at, "
        "hidden_at = excluded.hidden_at",
        user_id, partner_id, read, hidden);
  }
};

TEST_F(DmState, NothingYet) {
  EXPECT_TRUE(recent(kAnn).empty());
  EXPECT_TRUE(unread(kAnn).empty());
}

TEST_F(DmState, RecentPartnersNewestFirstAndAtMostTwenty) {
  // Users 100 to 124 give twenty-five partners, and partner 100+i gets one message at at(i), so a
  // higher id is a newer conversation.
  for (int i = 0; i < 25; ++i) {
    exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (?, ?, 'x', 'x', 'x')", 100 + i,
         "u" + std::to_string(i));
  }
  for (int i = 0; i < 25; ++i) {
    // Even partners wrote to ann, odd ones heard from her.
    if (i % 2 == 0) {
      add_message(100 + i, std::nullopt, kAnn, at(i));
    } else {
      add_message(kAnn, std::nullopt, 100 + i, at(i));
    }
  }
  std::vector<std::int64_t> expected;
  // Newest first and capped: ids 124 down to 105 are twenty entries, so the five oldest (100 to
  // 104) drop out, whichever direction each message went.
  for (int i = 24; i >= 5; --i) expected.push_back(100 + i);
  EXPECT_EQ(recent(kAnn), expected);
  // Channel messages are no conversation.
  std::int64_t channel = add_channel("general");
  // Stamped at(100), newer than every direct message, yet the list below is unchanged.
  add_message(kBob, channel, std::nullopt, at(100));
  EXPECT_EQ(recent(kAnn), expected);
}

TEST_F(DmState, HidingAndShowingAgain) {
  add_message(kBob, std::nullopt, kAnn, at(10));
  add_message(kAnn, std::nullopt, kCy, at(20));
  // Cy's message at 20 is newer than Bob's at 10, so Cy leads.
  EXPECT_EQ(recent(kAnn), (std::vector<std::int64_t>{kCy, kBob}));

  // Ann read Bob at 5 and hid him at 30, after his only message.
  state(kAnn, kBob, at(5), at(30));
  EXPECT_EQ(recent(kAnn), std::vector<std::int64_t>{kCy});
  EXPECT_EQ(recent(kBob), std::vector<std::int64_t>{kAnn});  // only ann's view is hidden

  // A message stamped at the hide itself does not bring it back; a later one does.
  add_message(kBob, std::nullopt, kAnn, at(30));
  EXPECT_EQ(recent(kAnn), std::vector<std::int64_t>{kCy});
  // 15 + 16 is 31, one second after the hide, so Bob returns and leads Cy's message at 20.
  add_message(kBob, std::nullopt, kAnn, at(15 + 16));
  EXPECT_EQ(recent(kAnn), (std::vector<std::int64_t>{kBob, kCy}));

  // Marking read shows it at once, ordered by the new marker.
  ASSERT_TRUE(hide_private_chat(*db, kAnn, kCy));
  EXPECT_EQ(recent(kAnn), std::vector<std::int64_t>{kBob});
  EXPECT_TRUE(text("SELECT hidden_at FROM dm_states WHERE user_id = 2 AND partner_id = 4"));
  ASSERT_TRUE(mark_dm_read(*db, kAnn, kCy));
  // mark_dm_read clears the hide time as well as moving the marker.
  EXPECT_FALSE(text("SELECT hidden_at FROM dm_states WHERE user_id = 2 AND partner_id = 4"));
  // Cy now sorts ahead of Bob's message at at(31), so the order uses the read marker and not only
  // message times.
  EXPECT_EQ(recent(kAnn), (std::vector<std::int64_t>{kCy, kBob}));
}

TEST_F(DmState, AConversationOnlyOpenedCountsAndSelfMessagesToo) {
  // Cy has sent and received nothing, yet marking read is enough to list him.
  ASSERT_TRUE(mark_dm_read(*db, kAnn, kCy));
  EXPECT_EQ(recent(kAnn), std::vector<std::int64_t>{kCy});
  // Bob writing to himself makes him his own partner.
  add_message(kBob, std::nullopt, kBob, at(1));
  EXPECT_EQ(recent(kBob), std::vector<std::int64_t>{kBob});
}

TEST_F(DmState, UnreadCounts) {
  add_message(kBob, std::nullopt, kAnn, at(1));
  add_message(kBob, std::nullopt, kAnn, at(2));
  add_message(kCy, std::nullopt, kAnn, at(3));
  add_message(kAnn, std::nullopt, kBob, at(4));  // sent: never unread for ann
  // Ann received two from Bob and one from Cy; her message to Bob is the single unread entry on
  // Bob's side.
  EXPECT_EQ(unread(kAnn), (std::unordered_map<std::int64_t, std::int64_t>{{kBob, 2}, {kCy, 1}}));
  EXPECT_EQ(unread(kBob), (std::unordered_map<std::int64_t, std::int64_t>{{kAnn, 1}}));

  ASSERT_TRUE(mark_dm_read(*db, kAnn, kBob));
  EXPECT_EQ(unread(kAnn), (std::unordered_map<std::int64_t, std::int64_t>{{kCy, 1}}));
  // Stamped a minute past now, so it falls after the marker just set and counts again.
  add_message(kBob, std::nullopt, kAnn, DateTime::now().plus_seconds(60).to_rfc3339_offset());
  EXPECT_EQ(unread(kAnn), (std::unordered_map<std::int64_t, std::int64_t>{{kBob, 1}, {kCy, 1}}));

  // A marker equal to a message's time reads it.
  state(kAnn, kCy, at(3));
  // Cy's only message is at at(3), equal to the marker, so it is read: only messages strictly
  // after the marker count.
  EXPECT_EQ(unread(kAnn).count(kCy), 0u);
}

TEST_F(DmState, HidingMarksReadOnlyWhenThereIsNoRowYet) {
  add_message(kBob, std::nullopt, kAnn, at(1));
  add_message(kCy, std::nullopt, kAnn, at(2));
  state(kAnn, kCy, at(0));
  ASSERT_TRUE(hide_private_chat(*db, kAnn, kBob));  // no row: read now
  ASSERT_TRUE(hide_private_chat(*db, kAnn, kCy));   // row: marker kept
  // Bob's message at at(1) is covered by the marker the hide wrote; Cy's kept marker at(0) leaves
  // his message at at(2) unread.
  EXPECT_EQ(unread(kAnn), (std::unordered_map<std::int64_t, std::int64_t>{{kCy, 1}}));
  // A row created by hiding takes one timestamp for both columns.
  EXPECT_EQ(text("SELECT last_read_at FROM dm_states WHERE partner_id = 3"),
            text("SELECT hidden_at FROM dm_states WHERE partner_id = 3"));
  EXPECT_EQ(text("SELECT last_read_at FROM dm_states WHERE partner_id = 4"), at(0));

  // An unknown partner id is refused by the database, and the failure surfaces with kind Database
  // rather than as an empty success.
  auto refused = mark_dm_read(*db, kAnn, 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Database);
}

}  // namespace
}  // namespace qm::db
