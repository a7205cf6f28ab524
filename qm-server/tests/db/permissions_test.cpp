/*
 * Tests permission names and permission checks against a temporary database. The PermissionCheck
 * fixture writes users, groups, memberships and grants straight into the tables. Each test then
 * queries check_permission, can_access_channel(s), the position helpers and the permission lists,
 * often through both the blocking overload taking the database and the awaitable one taking its
 * handle. Several tests look inside the per-user permission cache: its entries hold a user's
 * grants and standing until invalidated, its generation counts invalidations, and its
 * begin_load/store pair refuses a load that an invalidation overtook. The last test covers the
 * blocking lock helpers used from plain threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/blocking_locks.hpp"
#include "db/channels.hpp"
#include "db/groups.hpp"
#include "db/permissions.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using testing::await_done;
using testing::await_value;
using P = Permission;

TEST(PermissionNames, StoredAndDisplayNamesInOrder) {
  // Fourteen permissions: the stored name is snake case, the display name follows the enum
  // spelling, and the loop below requires each stored name to parse back to its own permission.
  EXPECT_EQ(kAllPermissions.size(), 14u);
  EXPECT_EQ(permission_name(P::ViewChannel), "view_channel");
  EXPECT_EQ(permission_display_name(P::ViewChannel), "ViewChannel");
  EXPECT_EQ(permission_name(P::ManageWebhooks), "manage_webhooks");
  EXPECT_EQ(permission_display_name(P::PruneAttachments), "PruneAttachments");
  for (Permission p : kAllPermissions) EXPECT_EQ(parse_permission(permission_name(p)), p);
}

TEST(PermissionNames, Parsing) {
  struct Case {
    const char* text;
    std::optional<Permission> expected;
  };
  // Parsing ignores letter case and any number of underscores, accepts drive_manage in either word
  // order, and folds case beyond ASCII. Spaces, hyphens, an empty string, a lone word and the last
  // case's leading bytes all fail.
  const Case cases[] = {
      {"View_Channel", P::ViewChannel},
      {"VIEWCHANNEL", P::ViewChannel},
      {"view__channel", P::ViewChannel},
      {"_view_channel_", P::ViewChannel},
      {"drive_manage", P::DriveManage},
      {"manage_drive", P::DriveManage},
      {"MANAGEDRIVE", P::DriveManage},
      {"SPEA\xE2\x84\xAA_VOICE", P::SpeakVoice},  // Kelvin sign lower-cases to k
      {"", std::nullopt},
      {" view_channel", std::nullopt},
      {"view_channel ", std::nullopt},
      {"view-channel", std::nullopt},
      {"drive", std::nullopt},
      {"\xC3\x9Cview_channel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission(c.text), c.expected) << c.text;
}

// Users, groups and grants written straight into a fresh file.
class PermissionCheck : public testing::DatabaseTest {
 protected:
  // Each permission gets a row by its stored name so that grant() can find its id. Users 3 to 9
  // get one group each (user 8 gets two), at positions 100, 99, 5 and 1, and user 2 gets a nonzero
  // administrator flag of 2.
  void SetUp() override {
    DatabaseTest::SetUp();
    for (Permission p : kAllPermissions) {
      exec("INSERT INTO permissions (name, created_at) VALUES (?, 'x')", permission_name(p));
    }
    exec("INSERT INTO users (id, username, password_hash, is_admin, created_at, last_seen) VALUES "
         "(1, 'owner', 'x', 0, 'x', 'x'), (2, 'flagged', 'x', 2, 'x', 'x'), (3, 'high', 'x', 0, 'x', 'x'), "
         "(4, 'ninety_nine', 'x', 0, 'x', 'x'), (5, 'access', 'x', 0, 'x', 'x'), (6, 'viewer', 'x', 0, 'x', 'x'), "
         "(7, 'chan5', 'x', 0, 'x', 'x'), (8, 'private', 'x', 0, 'x', 'x'), (9, 'nobody', 'x', 0, 'x', 'x')");
    exec("INSERT INTO channels (id, name, created_by, is_private, created_at) VALUES "
         "(5, 'five', 1, 0, 'x'), (6, 'six', 1, 0, 'x'), (20, 'twenty', 1, 1, 'x'), (21, 'twentyone', 1, 1, 'x')");
    exec("INSERT INTO user_groups (id, name, position, created_at) VALUES "
         "(1, 'g100', 100, 'x'), (2, 'g99', 99, 'x'), (3, 'access', 5, 'x'), (4, 'view', 5, 'x'), "
         "(5, 'chan', 5, 'x'), (6, 'priv', 5, 'x'), (7, 'empty', 1, 'x')");
    exec("INSERT INTO group_memberships (user_id, group_id, added_at) VALUES "
         "(3, 1, 'x'), (4, 2, 'x'), (5, 3, 'x'), (6, 4, 'x'), (7, 5, 'x'), (8, 4, 'x'), (8, 6, 'x'), (9, 7, 'x')");
    // Server-wide grants go to groups 2, 3 and 4; channel grants go to group 5 on channel 5 and
    // group 6 on channel 20. Group 7, holding user 9, gets none.
    grant(2, P::SendMessage);
    grant(3, P::AdminAccess);
    grant(4, P::ViewChannel);
    grant(4, P::ManageUsers);
    grant(5, P::ViewChannel, 5);
    grant(5, P::SendMessage, 5);
    grant(6, P::ViewChannel, 20);
    // The database's set of private channels is filled here beside the rows, so the checks below
    // treat 20 and 21 as private.
    const std::int64_t private_ids[] = {20, 21};
    db->private_channels().insert(private_ids);
  }

  // Adds one group_permissions row, looking up the permission id by its stored name. A nullopt
  // channel makes the grant server-wide, which the cases below depend on.
  void grant(std::int64_t group, Permission p, std::optional<std::int64_t> channel = std::nullopt) {
    exec("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
         "VALUES (?, (SELECT id FROM permissions WHERE name = ?), ?, 'x')",
         group, permission_name(p), channel);
  }

  // True while the user has an entry in the permission cache; find gives nullptr for a user with
  // none.
  bool cached(std::int64_t user) { return db->permission_cache().lock().find(user) != nullptr; }
};

TEST_F(PermissionCheck, TableOfGrantsAndAnswers) {
  struct Case {
    std::int64_t user;
    Permission permission;
    std::optional<std::int64_t> channel;
    bool expected;
  };
  // Traced through the setup: user 4's group 2 holds send_message server-wide, which passes on
  // public channel 5 but not on private 20, and manage_users is not granted to it at all. User 8
  // reaches private 20 only through group 6's channel grant.
  const Case cases[] = {
      // User 1 passes everything, whatever his flag and groups.
      {1, P::AdminAccess, {}, true},
      {1, P::ViewChannel, 21, true},
      // Administrator flag 2 reads as set.
      {2, P::ManageWebhooks, {}, true},
      {2, P::ViewChannel, 21, true},
      // Position 100 passes every check; at 99 only the grants count.
      {3, P::DriveManage, 21, true},
      {4, P::SendMessage, {}, true},
      {4, P::SendMessage, 5, true},
      {4, P::SendMessage, 20, false},
      {4, P::ManageUsers, {}, false},
      // A server-wide admin_access opens private channels too.
      {5, P::ViewChannel, 21, true},
      {5, P::PruneAttachments, {}, true},
      // Server-wide view_channel: not on a private channel; manage_users is.
      {6, P::ViewChannel, {}, true},
      {6, P::ViewChannel, 5, true},
      {6, P::ViewChannel, 21, false},
      {6, P::ManageUsers, 21, true},
      {6, P::SendMessage, {}, false},
      // Grants for channel 5 only.
      {7, P::ViewChannel, 5, true},
      {7, P::SendMessage, 5, true},
      {7, P::ViewChannel, 6, false},
      {7, P::ViewChannel, {}, false},
      {7, P::JoinVoice, 5, false},
      // A private channel's own grant.
      {8, P::ViewChannel, 20, true},
      {8, P::ViewChannel, 21, false},
      {8, P::ManageUsers, 20, true},
      // Memberships without grants.
      {9, P::ViewChannel, {}, false},
  };
  // Twice: the first round fills the cache, the second answers from it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // The blocking and awaitable overloads must agree on every case in both rounds, so an answer
      // from a cached entry matches one from a fresh load.
      auto blocking = check_permission(*db, c.user, c.permission, c.channel);
      ASSERT_TRUE(blocking) << blocking.error().display();
      EXPECT_EQ(*blocking, c.expected) << "user " << c.user << " " << permission_name(c.permission) << " round "
                                       << round;
      auto awaited = await_value(check_permission(db, c.user, c.permission, c.channel));
      ASSERT_TRUE(awaited) << awaited.error().display();
      EXPECT_EQ(*awaited, c.expected) << "user " << c.user << " " << permission_name(c.permission);
    }
  }
  // can_access_channel answers as the view_channel cases above do: user 8 has a grant on 20, while
  // user 6 holds only a server-wide one, which stops at private 21.
  EXPECT_TRUE(*can_access_channel(*db, 8, 20));
  EXPECT_FALSE(*await_value(can_access_channel(db, 6, 21)));
}

TEST_F(PermissionCheck, ManyChannelsAtOnceAnswerAsOneCheckEach) {
  // Channel 404 has no row and user 10 has no row either, so unknown ids are compared on the same
  // path as known ones.
  const std::vector<std::int64_t> channels = {5, 6, 20, 21, 404};
  for (std::int64_t user = 1; user <= 10; ++user) {
    // From a cold cache and from a warm one.
    for (int round = 0; round < 2; ++round) {
      auto together = can_access_channels(*db, user, channels);
      ASSERT_TRUE(together) << together.error().display();
      ASSERT_EQ(together->size(), channels.size());
      for (std::size_t i = 0; i < channels.size(); ++i) {
        auto alone = can_access_channel(*db, user, channels[i]);
        ASSERT_TRUE(alone);
        EXPECT_EQ((*together)[i], *alone) << "user " << user << " channel " << channels[i];
      }
    }
  }
  // For user 8, public 5 and 6 and the unknown 404 pass on server-wide view_channel, 20 passes on
  // the group 6 grant, and private 21 fails.
  EXPECT_EQ(*can_access_channels(*db, 8, channels), (std::vector<bool>{true, true, true, false, true}));
  // An empty channel list gives an empty answer, not an error.
  EXPECT_TRUE(can_access_channels(*db, 9, std::vector<std::int64_t>{})->empty());

  // With the permissions table renamed and user 6's entry dropped, the cold load fails and the
  // batch call returns an error rather than a list. The rename is undone afterwards.
  exec("ALTER TABLE permissions RENAME TO permissions_away");
  invalidate_permission_cache(*db, 6);
  EXPECT_FALSE(can_access_channels(*db, 6, channels));
  exec("ALTER TABLE permissions_away RENAME TO permissions");
}

TEST_F(PermissionCheck, TheGenerationTellsWhoseGrantsChangedSince) {
  auto& cache = db->permission_cache();
  const std::uint64_t start = cache.generation();
  EXPECT_FALSE(cache.lock().invalidated_since(start, 6));
  invalidate_permission_cache(*db, 6);
  invalidate_permission_cache(*db, 7);
  const std::uint64_t after = cache.generation();
  EXPECT_EQ(after, start + 2);
  EXPECT_EQ(cache.lock().generation(), after);
  struct Case {
    std::uint64_t since;
    std::int64_t user;
    bool expected;
  };
  // Each invalidation advances the generation by one, and invalidated_since(g, u) holds only for a
  // user invalidated after g. User 6 moved it from start to start + 1, so from start + 1 on only
  // user 7 counts.
  const Case cases[] = {
      {start, 6, true}, {start, 7, true}, {start, 8, false}, {start + 1, 6, false},
      {start + 1, 7, true}, {after, 6, false}, {after, 7, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cache.lock().invalidated_since(c.since, c.user), c.expected) << c.since - start << " " << c.user;

  // Too long ago to tell: counted as changed.
  for (std::int64_t user = 100; user < 5100; ++user) cache.lock().invalidate(user);
  // After 5000 more invalidations the history no longer reaches back to after, so user 8, never
  // invalidated, still counts as changed from there. From ten generations back the history is
  // still held, so he does not.
  EXPECT_TRUE(cache.lock().invalidated_since(after, 8));
  EXPECT_FALSE(cache.lock().invalidated_since(cache.generation() - 10, 8));
}

TEST_F(PermissionCheck, CachedGrantsStayUntilInvalidated) {
  // User 9's only group has no grants: the check fails and leaves an empty cached entry.
  EXPECT_FALSE(*check_permission(*db, 9, P::DriveRead, std::nullopt));
  ASSERT_TRUE(cached(9));
  EXPECT_TRUE(db->permission_cache().lock().find(9)->empty());
  // A grant written behind the cache's back is not seen...
  grant(7, P::DriveRead);
  EXPECT_FALSE(*check_permission(*db, 9, P::DriveRead, std::nullopt));
  // ...until the user's entry is dropped.
  invalidate_permission_cache(*db, 9);
  EXPECT_FALSE(cached(9));
  EXPECT_TRUE(*check_permission(*db, 9, P::DriveRead, std::nullopt));

  // Removed in the store but still cached, the grant keeps passing until the awaitable
  // invalidation has completed.
  exec("DELETE FROM group_permissions WHERE group_id = 7");
  EXPECT_TRUE(*await_value(check_permission(db, 9, P::DriveRead, std::nullopt)));
  await_done(invalidate_permission_cache(db, 9));
  EXPECT_FALSE(*await_value(check_permission(db, 9, P::DriveRead, std::nullopt)));
}

// The standing (administrator flag, rank) is cached beside the grants: a
// check on a warm cache answers with the store closed, and a changed flag or
// position counts once the user's entry is dropped, as grants do.
TEST_F(PermissionCheck, WarmChecksReadNothingAndStandingFollowsInvalidation) {
  // User 9's flag is changed behind the cache, so the cached standing gives the old answer until
  // invalidation. Position 100 on his group grants the same override, and moving it back to 1
  // takes it away again.
  EXPECT_FALSE(*check_permission(*db, 9, P::DriveRead, std::nullopt));
  exec("UPDATE users SET is_admin = 1 WHERE id = 9");
  EXPECT_FALSE(*check_permission(*db, 9, P::DriveRead, std::nullopt));
  invalidate_permission_cache(*db, 9);
  EXPECT_TRUE(*check_permission(*db, 9, P::DriveRead, std::nullopt));
  exec("UPDATE users SET is_admin = 0 WHERE id = 9");
  exec("UPDATE user_groups SET position = 100 WHERE id = 7");
  invalidate_permission_cache(*db, 9);
  EXPECT_TRUE(*check_permission(*db, 9, P::DriveRead, std::nullopt));
  exec("UPDATE user_groups SET position = 1 WHERE id = 7");
  invalidate_permission_cache(*db, 9);
  EXPECT_FALSE(*check_permission(*db, 9, P::DriveRead, std::nullopt));

  EXPECT_TRUE(*check_permission(*db, 7, P::ViewChannel, 5));
  // With the store closed, user 7's cached entry still answers both for channel 5 and for channel
  // 6, where it holds no grant, while user 6, never loaded in this test, fails.
  db->close();
  auto warm = check_permission(*db, 7, P::ViewChannel, 5);
  ASSERT_TRUE(warm) << warm.error().display();
  EXPECT_TRUE(*warm);
  EXPECT_FALSE(*await_value(check_permission(db, 7, P::ViewChannel, 6)));
  EXPECT_FALSE(check_permission(*db, 6, P::ViewChannel, 5)) << "a cold check needs the store";
}

TEST_F(PermissionCheck, FailedGrantsQueryIsAnErrorAndNothingIsCached) {
  exec("ALTER TABLE permissions RENAME TO permissions_away");
  // The grants query fails on the missing table: the check returns a Database error carrying the
  // sqlite text and stores no entry for user 6.
  auto failed = check_permission(*db, 6, P::ViewChannel, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
  EXPECT_NE(failed.error().text().find("no such table: permissions"), std::string::npos) << failed.error().text();
  EXPECT_FALSE(cached(6));
  // Overrides need no grants.
  EXPECT_TRUE(*check_permission(*db, 3, P::ViewChannel, std::nullopt));

  exec("ALTER TABLE permissions_away RENAME TO permissions");
  // Once the table is restored, the next check loads the grants, since the failure cached nothing.
  EXPECT_TRUE(*check_permission(*db, 6, P::ViewChannel, std::nullopt));
}

TEST_F(PermissionCheck, UnknownStoredNamesAreSkipped) {
  // A stored name that parse_permission does not know is granted to group 7. The check skips it,
  // leaving an empty cached entry and an empty list for user 9.
  exec("INSERT INTO permissions (name, created_at) VALUES ('fly', 'x')");
  exec("INSERT INTO group_permissions (group_id, permission_id, created_at) "
       "VALUES (7, (SELECT id FROM permissions WHERE name = 'fly'), 'x')");
  EXPECT_FALSE(*check_permission(*db, 9, P::ViewChannel, std::nullopt));
  EXPECT_TRUE(db->permission_cache().lock().find(9)->empty());
  auto list = get_user_permissions(*db, 9);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(PermissionCheck, LoadThatBeganBeforeAnInvalidationIsNotStored) {
  auto& cache = db->permission_cache();
  // begin_load hands out a token for one user, and store succeeds only if that user was not
  // invalidated after the token was taken. User 6's stale token fails, user 7's token is
  // unaffected by the invalidation of 6, and a token taken afterwards succeeds.
  auto stale = cache.lock().begin_load(6);
  auto other_user = cache.lock().begin_load(7);
  cache.lock().invalidate(6);
  auto fresh = cache.lock().begin_load(6);

  UserGrants grants;
  grants.server_wide = {P::ManageUsers};
  EXPECT_FALSE(cache.lock().store(stale, grants));
  EXPECT_FALSE(cached(6));
  EXPECT_TRUE(cache.lock().store(other_user, grants));
  EXPECT_TRUE(cache.lock().store(fresh, grants));
  EXPECT_TRUE(cached(6));

  // A load older than every invalidation remembered is not trusted either.
  auto ancient = cache.lock().begin_load(8);
  // The same overrun of the invalidation history makes store refuse user 8's token, whose
  // generation is older than any remembered.
  for (std::int64_t user = 100; user < 5100; ++user) cache.lock().invalidate(user);
  EXPECT_FALSE(cache.lock().store(ancient, grants));
  EXPECT_FALSE(cached(8));
}

TEST_F(PermissionCheck, CheckRacingAnInvalidationNeverCachesTheOldGrants) {
  // Many checks of one user race revocations of his grant; once the last
  // revocation is stored and invalidated, no check may still see the grant.
  std::atomic<bool> stop = false;
  // Three threads keep loading and caching user 6's grants. Each round, the main thread adds and
  // then removes drive_write for group 4, invalidating after each write. A check after the second
  // invalidation must miss the grant even if a racing load read it before the delete.
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i) {
    checkers.emplace_back([&] {
      while (!stop) (void)check_permission(*db, 6, P::ManageUsers, std::nullopt);
    });
  }
  for (int i = 0; i < 20; ++i) {
    grant(4, P::DriveWrite);
    invalidate_permission_cache(*db, 6);
    exec("DELETE FROM group_permissions WHERE group_id = 4 AND permission_id = "
         "(SELECT id FROM permissions WHERE name = 'drive_write')");
    invalidate_permission_cache(*db, 6);
    EXPECT_FALSE(*check_permission(*db, 6, P::DriveWrite, std::nullopt)) << "round " << i;
  }
  stop = true;
  for (auto& t : checkers) t.join();
}

TEST_F(PermissionCheck, ChannelsListedInAReadTransactionAreCheckedAfterItWithCurrentGrants) {
  // A session's start lists the channels inside one read transaction and
  // checks them through the cache only after it has ended: a grant stored
  // and invalidated while the transaction is open is seen by the check, and
  // the cache is left with the new grants, not the snapshot's.
  EXPECT_FALSE(*check_permission(*db, 6, P::ViewChannel, 21));
  ASSERT_TRUE(cached(6));
  std::optional<std::vector<Channel>> listed;
  {
    auto snapshot = db->begin(TransactionKind::Read);
    ASSERT_TRUE(snapshot);
    auto first = list_channels_with_unread(snapshot->connection(), 6);
    ASSERT_TRUE(first);
    grant(4, P::ViewChannel, 21);
    invalidate_permission_cache(*db, 6);
    // Still the snapshot's view: the grant is not in it.
    const std::string_view count = "SELECT COUNT(*) FROM group_permissions";
    EXPECT_EQ(**select_id(snapshot->connection(), count) + 1, **select_id(**db->acquire(), count));
    listed = std::move(*first);
    ASSERT_TRUE(snapshot->commit());
  }
  std::vector<std::int64_t> visible;
  // viewable_channels filters the listed channels after the commit, using current grants: 5 and 6
  // pass on the server-wide grant, 21 passes on the new channel grant, and private 20 has none for
  // user 6.
  for (const Channel& channel : viewable_channels(*db, 6, std::move(*listed))) visible.push_back(channel.id);
  EXPECT_EQ(visible, (std::vector<std::int64_t>{5, 6, 21}));
  EXPECT_TRUE(cached(6));
  EXPECT_TRUE(*check_permission(*db, 6, P::ViewChannel, 21));
}

TEST(PermissionCacheCapacity, LeastRecentlyUsedUserLeavesFirst) {
  testing::TempDir dir;
  // The cache ends with two entries: users used in the order 10, 11, 10, 12 leave 11 as the least
  // recently used when 12 arrives.
  auto opened = open_database(dir.file("q.db"), dir.file("drive"), 2);
  ASSERT_TRUE(opened);
  auto& db = **opened;
  for (std::int64_t user : {10, 11, 12}) {
    (void)check_permission(db, user, P::ViewChannel, std::nullopt);
    if (user == 11) (void)check_permission(db, 10, P::ViewChannel, std::nullopt);  // 10 used again
  }
  // The guard from lock() is held while the entries are read and released before close.
  auto cache = db.permission_cache().lock();
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.find(10), nullptr);
  EXPECT_EQ(cache.find(11), nullptr);
  EXPECT_NE(cache.find(12), nullptr);
  cache.unlock();
  db.close();
}

TEST_F(PermissionCheck, CachedStandingFollowsGroupPositions) {
  // User 4's best group stands at 99: no override, and that is kept.
  EXPECT_FALSE(*await_value(check_permission(db, 4, P::DriveRead, std::nullopt)));
  ASSERT_TRUE(cached(4));
  // Moving the group up drops its members' entries.
  auto moved = update_group_position(*db, 2, 120);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_FALSE(cached(4));
  EXPECT_TRUE(*await_value(check_permission(db, 4, P::DriveRead, std::nullopt)));
  EXPECT_TRUE(*check_permission(*db, 4, P::DriveRead, std::nullopt));
}

TEST_F(PermissionCheck, PositionsAndGroupHierarchy) {
  // User 1 stands at 101, above every group here, and that answer needs no query, as the
  // closed-store line below shows.
  EXPECT_EQ(*get_user_max_position(*db, 1), 101);
  EXPECT_EQ(*get_user_max_position(*db, 3), 100);
  EXPECT_EQ(*get_user_max_position(*db, 8), 5);
  EXPECT_EQ(*get_user_max_position(*db, 2), 0);    // no groups
  EXPECT_EQ(*get_user_max_position(*db, 404), 0);  // no user

  struct Case {
    std::int64_t actor;
    std::int64_t group;
    bool expected;
  };
  // The expectations fit a strict comparison of the actor's best position against the group's,
  // with a missing group at 0. So 100 over 100 fails and 99 over 5 passes; over group 404, user 2
  // at 0 fails while user 9 at 1 passes. User 2's administrator flag does not count.
  const Case cases[] = {
      {1, 1, true},  {3, 1, false}, {3, 2, true},    {4, 2, false}, {4, 3, true},
      {8, 7, true},  {2, 7, false}, {2, 404, false}, {9, 404, true},
  };
  for (const auto& c : cases) {
    auto answer = can_manage_group(*db, c.actor, c.group);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected) << c.actor << " over " << c.group;
  }
  db->close();
  EXPECT_EQ(*get_user_max_position(*db, 1), 101);  // no query at all
  // After close, user 3's position needs the store and fails, and can_manage_group fails even for
  // user 1.
  EXPECT_FALSE(get_user_max_position(*db, 3));
  EXPECT_FALSE(can_manage_group(*db, 1, 1));
}

TEST_F(PermissionCheck, PermissionListsForClients) {
  // User 1 without the flag has only his grants: none.
  EXPECT_TRUE(get_user_permissions(*db, 1)->empty());

  // The administrator flag lists 12 of the 14 permissions, all server-wide; manage_messages and
  // manage_webhooks are left out.
  auto admin = get_user_permissions(*db, 2);
  ASSERT_TRUE(admin);
  ASSERT_EQ(admin->size(), 12u);
  for (const auto& [permission, channel] : *admin) {
    EXPECT_NE(permission, P::ManageMessages);
    EXPECT_NE(permission, P::ManageWebhooks);
    EXPECT_FALSE(channel);
  }

  grant(4, P::DriveRead);
  grant(4, P::DriveRead, 5);
  grant(6, P::DriveRead, 6);
  grant(6, P::SendMessage, 20);
  grant(6, P::SendMessage, 6);
  // User 8 is in groups 4 and 6. Channel grants for a permission already held server-wide
  // (drive_read on 5 and 6, view_channel on 20) are dropped, and send_message stays per channel, 6
  // before 20.
  PermissionList expected = {{P::DriveRead, std::nullopt}, {P::ManageUsers, std::nullopt},
                             {P::SendMessage, 6},          {P::SendMessage, 20},
                             {P::ViewChannel, std::nullopt}};
  EXPECT_EQ(*get_user_permissions(*db, 8), expected);
}

TEST_F(PermissionCheck, AllUsersAtOnceListWhatEachUserWouldBeListed) {
  grant(4, P::DriveRead);
  grant(4, P::DriveRead, 5);
  grant(6, P::DriveRead, 6);
  grant(6, P::SendMessage, 20);
  grant(6, P::SendMessage, 6);
  grant(3, P::AdminAccess);      // a repeated server-wide grant
  exec("INSERT INTO group_memberships (user_id, group_id, added_at) VALUES (2, 5, 'x')");
  // For each user, the map's list must equal get_user_permissions, with an absent user meaning an
  // empty list. User 1, with no grants, is absent, and the repeated admin_access grant and user
  // 2's new membership must keep both sides equal.
  auto all = get_all_user_permissions(*db);
  ASSERT_TRUE(all);
  for (std::int64_t user = 1; user <= 9; ++user) {
    auto one = get_user_permissions(*db, user);
    ASSERT_TRUE(one);
    auto found = all->find(user);
    EXPECT_EQ(found == all->end() ? PermissionList{} : found->second, *one) << "user " << user;
  }
  EXPECT_FALSE(all->contains(1));
}

TEST(BlockingLocks, WaitForTheHolder) {
  runtime::AsyncMutex mutex;
  // This thread holds the mutex, so lock_blocking on the other thread must wait for unlock.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> acquired = false;
  std::thread waiter([&] {
    auto guard = lock_blocking(mutex);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the waiter queue up
  EXPECT_FALSE(acquired);
  held->unlock();
  waiter.join();
  EXPECT_TRUE(acquired);
  // The waiter's guard ended with its thread, leaving the mutex free.
  EXPECT_TRUE(mutex.try_lock());

  runtime::AsyncRwLock lock;
  // Two shared holders at once; the writer's lock_blocking returns only after both release, and
  // its guard ends with its thread, so try_lock then succeeds.
  auto reading = lock_shared_blocking(lock);
  auto reading_too = lock_shared_blocking(lock);
  std::thread writer([&] { auto guard = lock_blocking(lock); });
  reading.unlock();
  reading_too.unlock();
  writer.join();
  EXPECT_TRUE(lock.try_lock());
}

}  // namespace
}  // namespace qm::db
