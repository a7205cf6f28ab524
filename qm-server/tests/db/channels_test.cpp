/*
 * Tests channel storage over a ChatTest fixture: creation with its positions and private-channel
 * bookkeeping, listing filtered by view permission, unread counts from read markers, updates,
 * moving channels up and down, deletion of everything tied to a channel, and per-user notification
 * levels. The fixture's helpers write permission, group, grant and membership rows directly, so
 * each test sets up only the rows it needs. Listings are compared by id order, which follows
 * position and then id.
 */
#include "db/channels.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/permissions.hpp"
#include "db/time_text.hpp"
#include "qm-server/tests/support/chat_test_support.hpp"

namespace qm::db {
namespace {

class Channels : public testing::ChatTest {
 protected:
  std::vector<std::int64_t> ids(const std::vector<Channel>& channels) {
    std::vector<std::int64_t> out;
    for (const auto& channel : channels) out.push_back(channel.id);
    return out;
  }
  // Listing with no user returns every channel. A failed call is flagged and yields an empty list.
  std::vector<std::int64_t> listed_ids() {
    auto channels = get_channels(*db, std::nullopt);
    EXPECT_TRUE(channels);
    return channels ? ids(*channels) : std::vector<std::int64_t>{};
  }
  std::vector<std::int64_t> positions() {
    std::vector<std::int64_t> out;
    auto channels = get_channels(*db, std::nullopt);
    EXPECT_TRUE(channels);
    for (const auto& channel : *channels) out.push_back(channel.position);
    return out;
  }
  // Grants rows, as seeding and the group operations write them.
  void seed_permissions() {
    // One row per Permission, stored under its permission_name, so grants can look up ids by name.
    for (Permission p : kAllPermissions) {
      exec("INSERT INTO permissions (name, created_at) VALUES (?, 'x')", permission_name(p));
    }
  }
  std::int64_t add_group(const std::string& name, std::int64_t position = 10) {
    exec("INSERT INTO user_groups (name, position, created_at) VALUES (?, ?, 'x')", name, position);
    return last_id("user_groups");
  }
  void grant_view(std::int64_t group_id, std::optional<std::int64_t> channel_id) {
    // A null channel_id grants view across the server, and an id limits the grant to that channel.
    // The id comes from the row named view_channel, so without seed_permissions nothing is
    // inserted.
    exec(
        "INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
        "SELECT ?, id, ?, 'x' FROM permissions WHERE name = 'view_channel'",
        group_id, channel_id);
  }
  void join(std::int64_t user_id, std::int64_t group_id) {
    exec("INSERT INTO group_memberships (user_id, group_id, added_at) VALUES (?, ?, 'x')", user_id, group_id);
  }
};

TEST_F(Channels, CreationAppendsToTheListAndRecordsPrivateChannels) {
  // The fields run name, description, creator, text, voice, private, as the expected Channel below
  // confirms. The first channel gets position 0, and each later one gets the largest position plus
  // one: after random is moved to 5, the next gets 6.
  auto first = create_channel(*db, {"general", std::nullopt, 1, true, false, false});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->position, 0);
  auto second = create_channel(*db, {"random", "chat", 1, true, true, true});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->position, 1);
  // Private channels are also recorded in the database object's in-memory set.
  EXPECT_TRUE(db->private_channels().contains(second->id));
  EXPECT_FALSE(db->private_channels().contains(first->id));

  exec("UPDATE channels SET position = 5 WHERE id = ?", second->id);
  auto third = create_channel(*db, {"third", std::nullopt, 1, false, true, false});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->position, 6);

  // A duplicate name on create passes SQLite's UNIQUE message through as a Database error.
  auto taken = create_channel(*db, {"general", std::nullopt, 1, true, true, false});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), AppError::Kind::Database);
  EXPECT_NE(taken.error().text().find("UNIQUE constraint failed: channels.name"), std::string::npos);

  auto listed = get_channels(*db, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  Channel expected;
  expected.id = second->id;
  expected.name = "random";
  expected.description = "chat";
  expected.created_by = 1;
  expected.unread_count = 0;
  expected.is_text = true;
  expected.is_voice = true;
  expected.is_private = true;
  expected.slow_mode_delay = 0;
  expected.position = 5;
  // Index 1 because the positions are 0, 5 and 6.
  EXPECT_EQ((*listed)[1], expected);
}

// Ann has only the server-wide grant, which does not reach the private channel. Bob also has the
// insiders' grant on it. Cy is in no group and sees nothing, and user 1 sees all four.
TEST_F(Channels, ListForAUserShowsOnlyWhatTheUserMayView) {
  seed_permissions();
  std::int64_t everyone = add_group("Default");
  grant_view(everyone, std::nullopt);
  join(kAnn, everyone);
  join(kBob, everyone);
  std::int64_t insiders = add_group("insiders");
  join(kBob, insiders);

  std::int64_t general = add_channel("general", 1);
  std::int64_t early = add_channel("early", 0);
  std::int64_t secret = add_channel("secret", 1, true);
  // add_channel writes the row directly, so the in-memory private set is updated by hand.
  db->private_channels().insert(secret);
  grant_view(insiders, secret);
  std::int64_t tied = add_channel("tied", 1);

  // early is first with position 0. The other three tie at position 1 and follow in creation
  // order.
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{early, general, secret, tied}));
  auto ann = get_channels(*db, kAnn);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ids(*ann), (std::vector<std::int64_t>{early, general, tied}));
  auto bob = get_channels(*db, kBob);
  ASSERT_TRUE(bob);
  EXPECT_EQ(ids(*bob), (std::vector<std::int64_t>{early, general, secret, tied}));
  auto nobody = get_channels(*db, kCy);  // no groups at all
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
  auto owner = get_channels(*db, 1);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->size(), 4u);

  // A private channel made now is hidden at once from a server-wide grant;
  // the creator's group (and those above it) are given the view of it.
  std::int64_t mods = add_group("mods", 50);
  join(kCy, mods);
  // Cy's only group is mods, so Cy sees just this channel, and the server-wide grant held by Ann's
  // group does not reach it.
  auto hidden = create_channel(*db, {"hidden", std::nullopt, kCy, true, true, true});
  ASSERT_TRUE(hidden) << hidden.error().display();
  auto public_one = create_channel(*db, {"public", std::nullopt, 1, true, true, false});
  ASSERT_TRUE(public_one) << public_one.error().display();
  ann = get_channels(*db, kAnn);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ids(*ann), (std::vector<std::int64_t>{early, general, tied, public_one->id}));
  // The four earlier channels plus the two new ones.
  EXPECT_EQ(get_channels(*db, 1)->size(), 6u);
  auto creator = get_channels(*db, kCy);
  ASSERT_TRUE(creator);
  EXPECT_EQ(ids(*creator), std::vector<std::int64_t>{hidden->id});
}

TEST_F(Channels, UnreadCountsFollowTheReadMarker) {
  std::int64_t general = add_channel("general");
  std::int64_t other = add_channel("other", 1);
  add_message(kAnn, general, std::nullopt, "2025-01-01T00:00:01+00:00");
  add_message(kBob, general, std::nullopt, "2025-01-01T00:00:02+00:00");
  add_message(kBob, other, std::nullopt, "2025-01-01T00:00:03+00:00");
  add_message(kBob, std::nullopt, kAnn, "2025-01-01T00:00:04+00:00");  // direct: counts nowhere
  const std::int64_t owner = 1;                                        // sees every channel

  // value_or(999) makes a missing count show up as a mismatch, and -1 marks a channel absent from
  // the list.
  auto unread = [&](std::int64_t channel_id) -> std::int64_t {
    auto channels = get_channels(*db, owner);
    EXPECT_TRUE(channels);
    for (const auto& channel : *channels) {
      if (channel.id == channel_id) return static_cast<std::int64_t>(channel.unread_count.value_or(999));
    }
    return -1;
  };
  EXPECT_EQ(unread(general), 2);  // never read: all, the reader's own included
  EXPECT_EQ(unread(other), 1);

  ASSERT_TRUE(mark_channel_read(*db, owner, general));
  EXPECT_EQ(unread(general), 0);
  EXPECT_EQ(unread(other), 1);
  // A message stamped a minute ahead of now comes after the marker that mark_channel_read just
  // set, so it counts as unread.
  add_message(kBob, general, std::nullopt, DateTime::now().plus_seconds(60).to_rfc3339_offset());
  EXPECT_EQ(unread(general), 1);

  // A message stamped exactly at the marker is read.
  exec("UPDATE channel_states SET last_read_at = '2025-01-01T00:00:03+00:00' WHERE channel_id = ?", general);
  exec("INSERT INTO channel_states (user_id, channel_id, last_read_at) VALUES (1, ?, '2025-01-01T00:00:03+00:00')",
       other);
  EXPECT_EQ(unread(other), 0);
  EXPECT_EQ(unread(general), 1);
}

TEST_F(Channels, Update) {
  std::int64_t general = add_channel("general");
  add_channel("random", 1);
  exec("UPDATE channels SET slow_mode_delay = 30, is_private = 1 WHERE id = ?", general);

  // Only name, description, text and voice are rewritten. Slow mode and privacy set beforehand
  // survive, and the returned channel carries no unread count.
  auto updated = update_channel(*db, general, "lobby", std::nullopt, false, true);
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->name, "lobby");
  EXPECT_FALSE(updated->description);
  EXPECT_FALSE(updated->unread_count);
  EXPECT_FALSE(updated->is_text);
  EXPECT_TRUE(updated->is_voice);
  EXPECT_TRUE(updated->is_private);
  EXPECT_EQ(updated->slow_mode_delay, 30u);

  auto taken = update_channel(*db, general, "random", std::nullopt, true, true);
  ASSERT_FALSE(taken);
  // A duplicate name on update gives a plain other error, not the constraint text that create
  // passes through. An unknown id is a Database error.
  EXPECT_EQ(taken.error(), AppError::other("Channel name already exists"));
  auto unknown = update_channel(*db, 999, "nowhere", std::nullopt, true, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), AppError::Kind::Database);
}

TEST_F(Channels, Moves) {
  struct Case {
    const char* what;
    int index;  // of the channel moved, -1 for an unknown id
    bool up;
    std::vector<int> order;  // indices of the original list, in the new order
    bool renumbered;
  };
  // Positions start as 0, 3, 3, 7, 9. Moving past either end, or moving an unknown id, succeeds
  // and leaves positions alone. A real move swaps neighbours and renumbers all channels to 0
  // through 4. For example, in middle up, c ties b at 3 but sorts after it by id, so it swaps with
  // b.
  const Case cases[] = {
      {"first up", 0, true, {0, 1, 2, 3, 4}, false},    {"last down", 4, false, {0, 1, 2, 3, 4}, false},
      {"unknown", -1, true, {0, 1, 2, 3, 4}, false},    {"middle up", 2, true, {0, 2, 1, 3, 4}, true},
      {"middle down", 2, false, {0, 1, 3, 2, 4}, true}, {"first down", 0, false, {1, 0, 2, 3, 4}, true},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM channels");
    // Sparse positions with a tie: the list breaks it by id.
    std::vector<std::int64_t> original = {add_channel("a", 0), add_channel("b", 3), add_channel("c", 3),
                                          add_channel("d", 7), add_channel("e", 9)};
    ASSERT_TRUE(move_channel(*db, c.index < 0 ? 9999 : original[static_cast<std::size_t>(c.index)], c.up)) << c.what;
    std::vector<std::int64_t> expected;
    for (int i : c.order) expected.push_back(original[static_cast<std::size_t>(i)]);
    EXPECT_EQ(listed_ids(), expected) << c.what;
    EXPECT_EQ(positions(),
              c.renumbered ? (std::vector<std::int64_t>{0, 1, 2, 3, 4}) : (std::vector<std::int64_t>{0, 3, 3, 7, 9}))
        << c.what;
  }
}

// Creates every kind of row tied to a channel: a message with an attachment and a reaction, a
// reply in another channel that quotes it, a voice session, read states and per-channel grants in
// both channels, and a webhook.
TEST_F(Channels, DeletionTakesEverythingThatHangsOnTheChannel) {
  seed_permissions();
  std::int64_t doomed = add_channel("doomed");
  std::int64_t kept = add_channel("kept", 1);
  std::int64_t message = add_message(kAnn, doomed, std::nullopt, "2025-01-01T00:00:00+00:00", "quoted");
  exec(
      "INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) "
      "VALUES (?, 'f', 't', 1, '/u', 'x')",
      message);
  exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, 2, 'x', 'x')", message);
  std::int64_t reply = add_message(kBob, kept, std::nullopt, "2025-01-01T00:00:01+00:00");
  exec("UPDATE messages SET parent_id = ?, parent_author = 'Annie', parent_content = 'quoted' WHERE id = ?", message,
       reply);
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (2, ?, 'x')", doomed);
  exec("INSERT INTO channel_states (user_id, channel_id, last_read_at) VALUES (2, ?, 'x'), (2, ?, 'x')", doomed, kept);
  std::int64_t group = add_group("g");
  grant_view(group, doomed);
  grant_view(group, kept);
  exec("INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) VALUES ('w', 'h', ?, 1, 'x')",
       doomed);

  // A failure part-way removes nothing.
  exec("CREATE TRIGGER keep BEFORE DELETE ON channel_states BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The trigger aborts the channel_states delete, and the unchanged counts show that nothing else
  // was removed either, so the deletion succeeds or fails as a whole.
  auto failed = delete_channel(*db, doomed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_sessions"), 1);
  exec("DROP TRIGGER keep");

  ASSERT_TRUE(delete_channel(*db, doomed));
  EXPECT_EQ(listed_ids(), std::vector<std::int64_t>{kept});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  for (const char* table : {"attachments", "message_reactions", "voice_sessions", "webhooks"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_states"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions"), 1);
  // The reply in kept survives with its parent link cleared but its quoted text intact.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE parent_id IS NULL AND parent_content = 'quoted'"), 1);

  // Deleting an already deleted channel still succeeds.
  EXPECT_TRUE(delete_channel(*db, doomed));
}

TEST_F(Channels, NotificationLevels) {
  std::int64_t read = add_channel("read");
  std::int64_t unread = add_channel("unread", 1);
  // A user with no state row gets level 0.
  auto level = get_notification_level(*db, kAnn, read);
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 0);

  exec("INSERT INTO channel_states (user_id, channel_id, last_read_at) VALUES (?, ?, '2025-01-01T00:00:00+00:00')",
       kAnn, read);
  const std::string before = now_time_text();
  ASSERT_TRUE(set_notification_level(*db, kAnn, read, 2));
  ASSERT_TRUE(set_notification_level(*db, kAnn, unread, 1));
  // Where a state row exists, setting a level keeps its marker. Where none exists, the new marker
  // is no earlier than the time taken just before the call, which relies on the time text sorting
  // in time order.
  EXPECT_EQ(text("SELECT last_read_at FROM channel_states WHERE channel_id = " + std::to_string(read)),
            "2025-01-01T00:00:00+00:00");
  EXPECT_GE(*text("SELECT last_read_at FROM channel_states WHERE channel_id = " + std::to_string(unread)), before);
  EXPECT_EQ(*get_notification_level(*db, kAnn, read), 2);

  // Reading keeps the level.
  ASSERT_TRUE(mark_channel_read(*db, kAnn, read));
  EXPECT_EQ(*get_notification_level(*db, kAnn, read), 2);
  ASSERT_TRUE(set_notification_level(*db, kAnn, unread, 0));
  auto levels = get_notification_levels(*db, kAnn);
  ASSERT_TRUE(levels);
  // Levels come back only for channels where this user has a row.
  EXPECT_EQ(*levels, (std::unordered_map<std::int64_t, std::int32_t>{{read, 2}, {unread, 0}}));
  auto none = get_notification_levels(*db, kBob);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Marking an unknown channel as read fails as a Database error.
  auto refused = mark_channel_read(*db, kAnn, 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Database);
}

}  // namespace
}  // namespace qm::db
