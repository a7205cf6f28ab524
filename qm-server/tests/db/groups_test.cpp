/*
 * Checks the group store against a fresh database: creating, listing and reordering groups, the
 * built-in Administrator and Default groups, memberships, server-wide and per-channel grants,
 * deleting groups, and the grants a new channel receives. The Groups fixture inserts one row per
 * known permission, four users and four channels but no groups, so each test makes the groups it
 * needs. Many tests follow one pattern: warm() loads a user's grants into the database's
 * permission cache, a store writer runs, and cached() then shows whether that writer dropped the
 * entry.
 */
#include <gtest/gtest.h>

#include "db/groups.hpp"
#include "db/settings.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using P = Permission;

// Permission rows and a few accounts, without seeding.
class Groups : public testing::DatabaseTest {
 protected:
  // Permission rows must exist before any grant, since grants look permissions up by name; users 1
  // to 4 and channels 4, 7, 9 and 30 give memberships and channel grants valid foreign keys.
  void SetUp() override {
    DatabaseTest::SetUp();
    for (Permission p : kAllPermissions) {
      exec("INSERT INTO permissions (name, created_at) VALUES (?, 'x')", permission_name(p));
    }
    // Only user 2 has distinct created_at and last_seen stamps, which the member listing below
    // compares; user 4 is put in no group by any test.
    exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES "
         "(1, 'owner', 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
         "(2, 'bea', 'x', '2025-01-02T00:00:00+00:00', '2025-01-03T00:00:00+00:00'), "
         "(3, 'al', 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
         "(4, 'cy', 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
    exec("INSERT INTO channels (id, name, created_by, created_at) VALUES "
         "(4, 'c4', 1, 'x'), (7, 'c7', 1, 'x'), (9, 'c9', 1, 'x'), (30, 'c30', 1, 'x')");
  }

  // Returns the first column of the first row without checking for one, so it suits only queries
  // that yield a row; group_id() uses it to read a single id.
  std::int64_t count(std::string_view sql) {
    auto connection = db->acquire();
    auto stmt = (*connection)->prepare(sql);
    return **stmt->fetch_optional([](const Statement& row) { return row.get_int64(0); });
  }

  // Counts the rows for one user and group pair; the tests expect 0 or 1 because a repeated add
  // keeps one row.
  std::int64_t memberships(std::int64_t user, std::int64_t group) {
    return count("SELECT COUNT(*) FROM group_memberships WHERE user_id = " + std::to_string(user) +
                 " AND group_id = " + std::to_string(group));
  }

  // The name is pasted into the SQL text, so it suits only the fixed names the tests pass.
  std::int64_t group_id(std::string_view name) {
    return count("SELECT id FROM user_groups WHERE name = '" + std::string(name) + "'");
  }

  // True while the permission cache holds an entry for the user; writers that change what a user
  // may do are expected to remove it.
  bool cached(std::int64_t user) { return db->permission_cache().lock().find(user) != nullptr; }

  // Puts the user's grants into the cache.
  void warm(std::int64_t user) {
    // Any permission check fills the cache for that user; only the call's success is asserted, not
    // whether ViewChannel is granted.
    ASSERT_TRUE(check_permission(*db, user, P::ViewChannel, std::nullopt));
    ASSERT_TRUE(cached(user));
  }

  // Creates a group with no description or colour and reports a failure with its display text.
  std::int64_t make_group(std::string_view name, std::int32_t position) {
    auto id = create_group(*db, name, std::nullopt, std::nullopt, position);
    EXPECT_TRUE(id) << id.error().display();
    return *id;
  }
};

// Mods sits at 50 and two groups tie at 5: the listing sorts by position from highest down and
// breaks ties by name, so a-team precedes b-team though it was made later.
TEST_F(Groups, CreateListAndReorder) {
  auto mods = create_group(*db, "Mods", "Keep order", "#00FF00", 50);
  ASSERT_TRUE(mods);
  std::int64_t b = make_group("b-team", 5);
  std::int64_t a = make_group("a-team", 5);
  ASSERT_TRUE(add_user_to_group(*db, 2, *mods));
  ASSERT_TRUE(add_user_to_group(*db, 3, *mods));

  // A second group named Mods is refused with a plain error rather than the raw database one, and
  // no row is added.
  auto taken = create_group(*db, "Mods", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), AppError::other("Group name already exists"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups"), 3);

  auto groups = get_all_groups(*db);
  ASSERT_TRUE(groups) << groups.error().display();
  ASSERT_EQ(groups->size(), 3u);
  const auto& first = (*groups)[0];
  EXPECT_EQ(first.id, *mods);
  EXPECT_EQ(first.name, "Mods");
  EXPECT_EQ(first.description, "Keep order");
  EXPECT_EQ(first.color, "#00FF00");
  EXPECT_EQ(first.position, 50);
  EXPECT_FALSE(first.is_default);
  EXPECT_EQ(first.member_count, 2);
  EXPECT_EQ((*groups)[1].id, a);  // equal positions by name
  EXPECT_EQ((*groups)[2].id, b);
  EXPECT_EQ((*groups)[2].member_count, 0);

  // Moving b-team to 60 puts it above Mods at 50; moving the unknown id 404 still reports success.
  ASSERT_TRUE(update_group_position(*db, b, 60));
  ASSERT_TRUE(update_group_position(*db, 404, 60));
  EXPECT_EQ(get_all_groups(*db)->front().id, b);

  // A new position changes what the members may do: their sessions are told
  // through the cache, and only theirs.
  const std::uint64_t before = db->permission_cache().generation();
  // The generation read before the move is the point after which invalidated_since reports a user
  // as dropped: users 2 and 3 are Mods members, and user 1 belongs to no group here.
  ASSERT_TRUE(update_group_position(*db, *mods, 100));
  EXPECT_TRUE(db->permission_cache().lock().invalidated_since(before, 2));
  EXPECT_TRUE(db->permission_cache().lock().invalidated_since(before, 3));
  EXPECT_FALSE(db->permission_cache().lock().invalidated_since(before, 1));

  // Members come back ordered by username, so al (user 3) precedes bea (user 2); stamps stored
  // with a +00:00 offset compare equal to the same instant written with Z.
  auto members = get_group_members(*db, *mods);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].username, "al");
  EXPECT_EQ((*members)[1], (GroupMember{2, "bea", *parse_rfc3339("2025-01-02T00:00:00Z"),
                                        *parse_rfc3339("2025-01-03T00:00:00Z")}));
}

TEST_F(Groups, BuiltInGroupsAreCreatedOnceAndRegranted) {
  // A second ensure_admin_group call returns the same id, and the group holds 14 server-wide
  // grants; after one is revoked, a further call restores all 14.
  auto admin = ensure_admin_group(*db);
  ASSERT_TRUE(admin) << admin.error().display();
  EXPECT_EQ(*ensure_admin_group(*db), *admin);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE channel_id IS NULL AND group_id = " +
                  std::to_string(*admin)),
            14);
  ASSERT_TRUE(revoke_group_permission(*db, *admin, P::ManageWebhooks, std::nullopt));
  ASSERT_TRUE(ensure_admin_group(*db));
  EXPECT_EQ(get_group_permissions(*db, *admin)->size(), 14u);

  // The Default group is likewise made once; its grants come back ordered by permission name,
  // which is the order of the six listed here.
  auto fallback = ensure_default_group(*db);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*ensure_default_group(*db), *fallback);
  PermissionList six;
  for (Permission p : {P::DriveRead, P::DriveWrite, P::JoinVoice, P::SendMessage, P::SpeakVoice, P::ViewChannel}) {
    six.emplace_back(p, std::nullopt);
  }
  EXPECT_EQ(*get_group_permissions(*db, *fallback), six);
  // Fixed attributes of the two built-in groups: Default at position 10 with the default flag,
  // Administrator at 100 without it, each with its colour and description.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE name = 'Default' AND is_default = 1 AND position = 10 "
                  "AND color = '#6B7280' AND description = 'Default group for new users'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE name = 'Administrator' AND is_default = 0 AND "
                  "position = 100 AND color = '#EF4444' AND description = 'Full server control'"),
            1);
}

// An ordinary group already named Default is not adopted: making the flagged group hits the unique
// name and fails with a database error that is_unique_violation recognises.
TEST_F(Groups, DefaultGroupNameTakenWithoutTheFlag) {
  make_group("Default", 3);
  auto fallback = ensure_default_group(*db);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().kind(), AppError::Kind::Database);
  EXPECT_TRUE(is_unique_violation(fallback.error())) << fallback.error().text();
}

TEST_F(Groups, MembershipsAndTheCache) {
  // The first add drops user 2's cache entry; adding the same pair again still succeeds and leaves
  // a single membership row.
  std::int64_t g = make_group("g", 5);
  warm(2);
  ASSERT_TRUE(add_user_to_group(*db, 2, g));
  EXPECT_FALSE(cached(2));
  ASSERT_TRUE(add_user_to_group(*db, 2, g));
  EXPECT_EQ(memberships(2, g), 1);

  // An unknown user is refused by the foreign key with SQLite's own text; the unknown group 404 is
  // refused as well.
  auto missing = add_user_to_group(*db, 404, g);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Database);
  EXPECT_NE(missing.error().text().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_FALSE(add_user_to_group(*db, 2, 404));
}

TEST_F(Groups, DefaultRoleFollowsTheSetting) {
  struct Case {
    std::optional<const char*> setting;
    bool joins;
  };
  // Only a missing setting or the exact text "true" makes assign_default_role add the user to the
  // default group; "TRUE", "false" and the empty string leave him out.
  const Case cases[] = {{"false", false}, {"TRUE", false}, {"", false}, {std::nullopt, true}, {"true", true}};
  for (const auto& c : cases) {
    // Each case starts with no memberships and no settings, so a join left by an earlier case
    // cannot satisfy a later one.
    exec("DELETE FROM group_memberships");
    exec("DELETE FROM server_settings");
    if (c.setting) {
      ASSERT_TRUE(set_server_setting(*db, "use_default_role", *c.setting));
    }
    warm(3);
    ASSERT_TRUE(assign_default_role(*db, 3));
    EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships gm JOIN user_groups ug ON ug.id = gm.group_id "
                    "WHERE gm.user_id = 3 AND ug.is_default = 1"),
              c.joins ? 1 : 0)
        << c.setting.value_or("(missing)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE user_id = 3"), c.joins ? 1 : 0);
    // The cache entry goes in every case, whether or not a membership was added.
    EXPECT_FALSE(cached(3)) << "dropped even when no membership was added";
  }
  // The last case joined: a member of the default group holds its six rights.
  EXPECT_TRUE(*check_permission(*db, 3, P::DriveWrite, std::nullopt));
  EXPECT_FALSE(*check_permission(*db, 3, P::ManageUsers, std::nullopt));
}

TEST_F(Groups, GrantsAndRevocations) {
  std::int64_t g = make_group("g", 5);
  ASSERT_TRUE(add_user_to_group(*db, 2, g));
  warm(2);
  // A grant to a group drops its member's cached grants; granting the same server-wide right twice
  // keeps one row.
  ASSERT_TRUE(grant_group_permission(*db, g, P::DriveRead, std::nullopt));
  EXPECT_FALSE(cached(2));
  EXPECT_TRUE(*check_permission(*db, 2, P::DriveRead, std::nullopt));
  ASSERT_TRUE(grant_group_permission(*db, g, P::DriveRead, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions"), 1);
  // group_has_server_permission takes the permission's stored name; among server-wide grants it
  // finds drive_read, and the other two names were never granted server-wide.
  EXPECT_TRUE(*group_has_server_permission(*db, g, "drive_read"));
  EXPECT_FALSE(*group_has_server_permission(*db, g, "drive_write"));

  // Grants of SendMessage on channels 9 and 4 and server-wide are kept as three separate rows.
  for (std::int64_t channel : {9, 4}) ASSERT_TRUE(grant_group_permission(*db, g, P::SendMessage, channel));
  ASSERT_TRUE(grant_group_permission(*db, g, P::SendMessage, std::nullopt));
  ASSERT_TRUE(grant_group_permission(*db, g, P::DriveRead, 7));
  EXPECT_FALSE(*group_has_server_permission(*db, g, "view_channel"));
  // A permission row the Permission enum does not know, granted directly, is left out of the
  // listing; the listing orders by permission name and then channel, server-wide first, so channel
  // 4 precedes 9.
  exec("INSERT INTO permissions (name, created_at) VALUES ('fly', 'x')");
  exec("INSERT INTO group_permissions (group_id, permission_id, created_at) "
       "VALUES (?, (SELECT id FROM permissions WHERE name = 'fly'), 'x')",
       g);
  PermissionList expected = {{P::DriveRead, std::nullopt}, {P::DriveRead, 7}, {P::SendMessage, std::nullopt},
                             {P::SendMessage, 4},          {P::SendMessage, 9}};
  EXPECT_EQ(*get_group_permissions(*db, g), expected);

  warm(2);
  // Revoking the server-wide DriveRead drops user 2's cache and keeps the channel-7 grant, so he
  // keeps DriveRead in channel 7 only.
  ASSERT_TRUE(revoke_group_permission(*db, g, P::DriveRead, std::nullopt));
  EXPECT_FALSE(cached(2));
  ASSERT_TRUE(revoke_group_permission(*db, g, P::SendMessage, 7));  // not granted: nothing happens
  ASSERT_TRUE(revoke_group_permission(*db, g, P::SendMessage, 9));
  expected = {{P::DriveRead, 7}, {P::SendMessage, std::nullopt}, {P::SendMessage, 4}};
  EXPECT_EQ(*get_group_permissions(*db, g), expected);
  EXPECT_FALSE(*check_permission(*db, 2, P::DriveRead, std::nullopt));
  EXPECT_TRUE(*check_permission(*db, 2, P::DriveRead, 7));

  // With the manage_users permission row deleted, both grant and revoke fail with a database error
  // naming the permission.
  exec("DELETE FROM permissions WHERE name = 'manage_users'");
  auto unknown = grant_group_permission(*db, g, P::ManageUsers, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError::database("Permission not found: manage_users"));
  EXPECT_EQ(revoke_group_permission(*db, g, P::ManageUsers, std::nullopt).error(),
            AppError::database("Permission not found: manage_users"));
}

TEST_F(Groups, DeleteGroupMovesMembersToTheDefaultGroup) {
  // The Default group cannot be deleted; the refusal is a plain error.
  auto fallback = ensure_default_group(*db);
  ASSERT_TRUE(fallback);
  auto refused = delete_group(*db, *fallback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::other("Cannot delete the default group"));

  // User 2 is in doomed and Default, user 3 only in doomed, and doomed alone grants ManageUsers.
  std::int64_t g = make_group("doomed", 20);
  ASSERT_TRUE(grant_group_permission(*db, g, P::ManageUsers, std::nullopt));
  ASSERT_TRUE(add_user_to_group(*db, 2, g));
  ASSERT_TRUE(add_user_to_group(*db, 2, *fallback));
  ASSERT_TRUE(add_user_to_group(*db, 3, g));
  EXPECT_TRUE(*check_permission(*db, 2, P::ManageUsers, std::nullopt));
  warm(3);

  // Deleting doomed removes its row and grants; user 2 keeps just his Default membership, user 3
  // is moved into Default with his cache dropped, and both lose ManageUsers while user 3 gains
  // Default's ViewChannel.
  ASSERT_TRUE(delete_group(*db, g));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE name = 'doomed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = " + std::to_string(g)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE user_id = 2"), 1);
  EXPECT_EQ(memberships(2, *fallback), 1);
  EXPECT_EQ(memberships(3, *fallback), 1);
  EXPECT_FALSE(cached(3));
  EXPECT_FALSE(*check_permission(*db, 2, P::ManageUsers, std::nullopt));
  EXPECT_TRUE(*check_permission(*db, 3, P::ViewChannel, std::nullopt));

  // Deleting an unknown id succeeds.
  ASSERT_TRUE(delete_group(*db, 404));
}

TEST_F(Groups, DeletingAMissingGroupMayCreateTheDefaultGroup) {
  // Even a delete that finds no group leaves exactly one default group behind, though none existed
  // before.
  ASSERT_TRUE(delete_group(*db, 404));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE is_default = 1"), 1);
}

TEST_F(Groups, RemovingMembersLeavesNobodyWithoutAGroup) {
  // User 1 is in Administrator and other: removing him from Administrator is refused with a
  // permission error and his membership stays, while removing him from other goes through.
  auto admin = ensure_admin_group(*db);
  ASSERT_TRUE(admin);
  std::int64_t other = make_group("other", 5);
  ASSERT_TRUE(add_user_to_group(*db, 1, *admin));
  ASSERT_TRUE(add_user_to_group(*db, 1, other));

  auto owner = remove_user_from_group(*db, 1, *admin);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error(), AppError::permission("The server owner cannot be removed from the Administrator role."));
  EXPECT_EQ(memberships(1, *admin), 1);
  ASSERT_TRUE(remove_user_from_group(*db, 1, other));
  EXPECT_EQ(memberships(1, other), 0);

  // User 2's only group goes: the default group takes him in.
  ASSERT_TRUE(add_user_to_group(*db, 2, other));
  warm(2);
  ASSERT_TRUE(remove_user_from_group(*db, 2, other));
  EXPECT_FALSE(cached(2));
  // The Default group was made during the removal above, so its id is looked up by name.
  auto fallback = group_id("Default");
  EXPECT_EQ(memberships(2, fallback), 1);
  // Even when that group was the default group itself.
  ASSERT_TRUE(remove_user_from_group(*db, 2, fallback));
  EXPECT_EQ(memberships(2, fallback), 1);
  // Another user keeps what is left without a Default membership.
  ASSERT_TRUE(add_user_to_group(*db, 3, other));
  ASSERT_TRUE(add_user_to_group(*db, 3, *admin));
  ASSERT_TRUE(remove_user_from_group(*db, 3, other));
  EXPECT_EQ(memberships(3, fallback), 0);
}

// Reads back only channel 30's grants as (group name, permission name) pairs sorted by both, so
// expected lists are built in that order.
class NewChannelGrants : public Groups {
 protected:
  // (group, permission) pairs granted on channel 30, sorted.
  std::vector<std::pair<std::string, std::string>> channel_grants() {
    auto connection = db->acquire();
    auto stmt = (*connection)->prepare(
        "SELECT ug.name, p.name FROM group_permissions gp JOIN user_groups ug ON ug.id = gp.group_id "
        "JOIN permissions p ON p.id = gp.permission_id WHERE gp.channel_id = 30 ORDER BY ug.name, p.name");
    return *stmt->fetch_all([](const Statement& row) { return std::pair(row.get_text(0), row.get_text(1)); });
  }
};

TEST_F(NewChannelGrants, PrivateTextChannelOfADefaultMember) {
  ASSERT_TRUE(add_user_to_default_group(*db, 2));
  make_group("low", 9);
  make_group("high", 10);
  // The flags are set as for a private text channel, going by the test's name. The creator's only
  // group is Default at position 10, and the rights go to Administrator and to the groups at or
  // above that position: high at 10 gets them, low at 9 does not.
  ASSERT_TRUE(grant_new_channel_permissions(*db, 30, 2, true, false, true));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* group : {"Administrator", "Default", "high"}) {
    for (const char* p : {"manage_channels", "manage_messages", "send_message", "view_channel"}) {
      expected.emplace_back(group, p);
    }
  }
  EXPECT_EQ(channel_grants(), expected);
}

TEST_F(NewChannelGrants, PrivateVoiceChannelOfAUserWithoutGroups) {
  make_group("zero", 0);
  make_group("below", -1);
  // User 4 is in no group, so the cut-off is position 0: zero gets the voice rights, below at -1
  // does not, and Administrator is included again.
  ASSERT_TRUE(grant_new_channel_permissions(*db, 30, 4, false, true, true));
  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* group : {"Administrator", "zero"}) {
    for (const char* p : {"join_voice", "speak_voice", "view_channel"}) expected.emplace_back(group, p);
  }
  EXPECT_EQ(channel_grants(), expected);
  // No Default group is needed for a private channel.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE is_default = 1"), 0);
}

TEST_F(NewChannelGrants, PublicVoiceChannelCopiesFittingServerWideGrants) {
  auto admin = ensure_admin_group(*db);
  ASSERT_TRUE(add_user_to_group(*db, 2, *admin));
  std::int64_t helpers = make_group("helpers", 100);
  ASSERT_TRUE(grant_group_permission(*db, helpers, P::SendMessage, std::nullopt));
  ASSERT_TRUE(grant_group_permission(*db, helpers, P::ManageMessages, std::nullopt));
  // For a public voice channel each group's server-wide grants are copied to the channel except
  // send_message: Administrator gets every other permission, Default its five other rights,
  // helpers only manage_messages. Default is in the result though no step here created it.
  ASSERT_TRUE(grant_new_channel_permissions(*db, 30, 2, false, true, false));
  std::vector<std::pair<std::string, std::string>> expected;
  for (Permission p : kAllPermissions) {
    if (p != P::SendMessage) expected.emplace_back("Administrator", permission_name(p));
  }
  for (const char* p : {"drive_read", "drive_write", "join_voice", "speak_voice", "view_channel"}) {
    expected.emplace_back("Default", p);
  }
  expected.emplace_back("helpers", "manage_messages");
  // The pairs are built in enum order and sorted to match channel_grants().
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(channel_grants(), expected);
}

}  // namespace
}  // namespace qm::db
