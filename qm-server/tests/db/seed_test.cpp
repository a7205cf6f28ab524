/*
 * Checks the start-up seeding of a database: default settings, the two built-in groups and their
 * permission sets, the reserved account with id 0, the private-channel set, the configured
 * administrator and the signing secret. Each test starts from the fixture's database, calls
 * seed_defaults (often twice) and compares table contents read back as "|"-joined text rows.
 * snapshot captures every table that seeding writes, so a test can prove that a second run or a
 * refused request changed nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "db/groups.hpp"
#include "crypto/passwords.hpp"
#include "db/seed.hpp"
#include "db/settings.hpp"
#include "db/users.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using testing::await_value;

// The helpers read rows back as text, so each expectation is a plain vector of strings and a NULL
// column shows as the literal NULL.
class Seeding : public testing::DatabaseTest {
 protected:
  // Every row of the tables seeding writes, as text, to compare two states.
  std::vector<std::string> snapshot() {
    std::vector<std::string> rows;
    // Rows are ordered by their first two columns rather than by rowid, so two snapshots match
    // whenever the same rows exist. Each row is prefixed with its table name, so rows from
    // different tables never compare equal.
    for (const char* table : {"server_settings", "user_groups", "permissions", "group_permissions", "users",
                              "group_memberships"}) {
      auto connection = db->acquire();
      auto stmt = (*connection)->prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
      auto all = stmt->fetch_all([&](const Statement& row) {
        std::string text = table;
        // A NULL column becomes the text NULL, which keeps it apart from an empty string such as
        // the backup_path default.
        for (int i = 0; i < row.column_count(); ++i) text += "|" + row.get_optional_text(i).value_or("NULL");
        return text;
      });
      rows.insert(rows.end(), all->begin(), all->end());
    }
    return rows;
  }

  // Runs one query and returns its rows with columns joined by "|". For example, key
  // retention_days with value 0 gives "retention_days|0". A failed prepare is recorded as a test
  // failure with the SQL attached.
  std::vector<std::string> texts(std::string_view sql) {
    auto connection = db->acquire();
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    return *stmt->fetch_all([](const Statement& row) {
      std::string text;
      for (int i = 0; i < row.column_count(); ++i) {
        text += (i ? "|" : "") + row.get_optional_text(i).value_or("NULL");
      }
      return text;
    });
  }

  // Reads the first column of the first row as an integer. at() throws if the query returned no
  // rows, so an empty result fails the test instead of reading past the end.
  std::int64_t count(std::string_view sql) { return std::stoll(texts(sql).at(0)); }

  // ASSERT inside a helper returns only from this helper, so a caller keeps running after a failed
  // seed unless it checks for a fatal failure itself.
  void seed() {
    auto seeded = seed_defaults(*db);
    ASSERT_TRUE(seeded) << seeded.error().display();
  }
};

TEST_F(Seeding, FreshDatabase) {
  seed();
  // Settings are listed by rowid, so this also fixes the order in which seeding inserts them.
  // backup_path is stored as an empty string, not left out.
  EXPECT_EQ(texts("SELECT key, value FROM server_settings ORDER BY rowid"),
            (std::vector<std::string>{"allow_registration|true", "use_default_role|true", "max_upload_size_mb|50",
                                      "max_download_speed_kbps|0", "retention_days|0", "max_message_length|4000",
                                      "backup_interval_hours|0", "backup_keep_count|5", "backup_path|"}));
  // Administrator gets id 1 and position 100. Default gets id 2 and position 10, and it is the
  // only group flagged as default.
  EXPECT_EQ(texts("SELECT id, name, description, color, is_default, position FROM user_groups ORDER BY id"),
            (std::vector<std::string>{"1|Administrator|Full server control|#EF4444|0|100",
                                      "2|Default|Default group for new users|#6B7280|1|10"}));
  // Permission ids are expected to run 1, 2, 3 and so on in the order of kAllPermissions, each
  // with a NULL description.
  std::vector<std::string> permissions;
  for (Permission p : kAllPermissions) {
    permissions.push_back(std::to_string(permissions.size() + 1) + "|" + std::string(permission_name(p)) + "|NULL");
  }
  EXPECT_EQ(texts("SELECT id, name, description FROM permissions ORDER BY id"), permissions);
  // channel_id NULL marks a server-wide grant, and Administrator holds 14 of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = 1 AND channel_id IS NULL"), 14);
  EXPECT_EQ(texts("SELECT p.name FROM group_permissions gp JOIN permissions p ON p.id = gp.permission_id "
                  "WHERE gp.group_id = 2 AND gp.channel_id IS NULL ORDER BY p.id"),
            (std::vector<std::string>{"view_channel", "send_message", "join_voice", "speak_voice", "drive_read",
                                      "drive_write"}));
  // The reserved account is the only user after a fresh seed. Its password column holds the
  // reserved marker, which phc_string_error rejects, so no password can verify against it.
  EXPECT_EQ(texts("SELECT id, username, password_hash, is_admin FROM users"),
            std::vector<std::string>{"0|Deleted User|SYSTEM_RESERVED|0"});
  EXPECT_TRUE(phc_string_error(std::string(kReservedPasswordMarker)));

  // A member given the default role holds those six server-wide.
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (5, 'eve', 'x', 'x', 'x')");
  // The six permissions the new member receives match Default's server-wide grants checked above.
  ASSERT_TRUE(assign_default_role(*db, 5));
  auto list = get_user_permissions(*db, 5);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 6u);
  EXPECT_TRUE(*check_permission(*db, 5, Permission::SpeakVoice, std::nullopt));
}

// Every seeded table must match row for row after a second run, so seeding may neither insert
// duplicates nor rewrite values on a later start.
TEST_F(Seeding, SecondStartChangesNothing) {
  seed();
  auto first = snapshot();
  seed();
  EXPECT_EQ(snapshot(), first);
}

// After an administrator's edits, a second seed keeps the changed setting, the revoked Default
// permission (6 - 1 = 5 rows) and the moved position. It grants Administrator's revoked permission
// again, bringing it back to 14.
TEST_F(Seeding, RestoresOnlyWhatSeedingOwns) {
  seed();
  ASSERT_TRUE(set_server_setting(*db, "max_message_length", "900"));
  ASSERT_TRUE(revoke_group_permission(*db, 1, Permission::DriveManage, std::nullopt));
  ASSERT_TRUE(revoke_group_permission(*db, 2, Permission::DriveWrite, std::nullopt));
  ASSERT_TRUE(update_group_position(*db, 2, 42));
  seed();
  EXPECT_EQ(**get_server_setting(*db, "max_message_length"), "900");
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = 1 AND channel_id IS NULL"), 14);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = 2"), 5);
  EXPECT_EQ(count("SELECT position FROM user_groups WHERE id = 2"), 42);
}

// The built-in groups are found by name. Once they are renamed, a second seed creates new
// Administrator and Default groups with ids 3 and 4 and their full grants. The renamed groups keep
// their rows and their default flag, leaving two groups marked default.
TEST_F(Seeding, RenamedBuiltInGroupsAreMadeAgain) {
  seed();
  exec("UPDATE user_groups SET name = 'Old admins' WHERE id = 1");
  exec("UPDATE user_groups SET name = 'Members' WHERE id = 2");
  seed();
  EXPECT_EQ(texts("SELECT id, name, is_default FROM user_groups ORDER BY id"),
            (std::vector<std::string>{"1|Old admins|0", "2|Members|1", "3|Administrator|0", "4|Default|1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = 3 AND channel_id IS NULL"), 14);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = 4 AND channel_id IS NULL"), 6);
}

// When an ordinary account already uses the reserved name, seeding still succeeds but does not
// create the id 0 account.
TEST_F(Seeding, ReservedNameTakenByAnAccount) {
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) "
       "VALUES (7, 'Deleted User', 'x', 'x', 'x')");
  seed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 0"), 0);
}

// Seeding loads the ids of channels flagged is_private into the database object's private_channels
// set: channel 8 is in it and open channel 4 is not.
TEST_F(Seeding, PrivateChannelsAndVoiceSessions) {
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (3, 'ann', 'x', 'x', 'x')");
  exec("INSERT INTO channels (id, name, created_by, is_private, created_at) VALUES "
       "(4, 'open', 3, 0, 'x'), (8, 'closed', 3, 1, 'x')");
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (3, 4, 'x')");
  seed();
  EXPECT_TRUE(db->private_channels().contains(8));
  EXPECT_FALSE(db->private_channels().contains(4));
  // clear_voice_sessions removes every row, and it reports an error once its table is gone.
  ASSERT_TRUE(clear_voice_sessions(*db));
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_sessions"), 0);

  exec("DROP TABLE voice_sessions");
  EXPECT_FALSE(clear_voice_sessions(*db));
  // A set that cannot be loaded would make private channels public: no start.
  exec("ALTER TABLE channels RENAME TO channels_away");
  // seed_defaults returns the Database error itself instead of going on with an empty set.
  auto failed = seed_defaults(*db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
}

TEST_F(Seeding, AdministratorAccount) {
  seed();
  exec("INSERT INTO users (id, username, display_name, password_hash, created_at, last_seen) "
       "VALUES (1, 'owner', 'root', 'x', 'x', 'x')");
  // A name that only matches another account's display name makes a new account.
  auto root = await_value(ensure_admin_user(db, "root", "s3cret"));
  // ensure_admin_user matches on username only. The existing account whose display name equals the
  // configured name is left alone, and the new account gets a different id.
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_NE(root->id, 1);
  // A new account is stamped once, so created_at and last_seen are equal.
  EXPECT_EQ(root->created_at, root->last_seen);
  // The new account is an administrator and belongs only to group 1, the seeded Administrator
  // group.
  EXPECT_EQ(texts("SELECT is_admin FROM users WHERE id = " + std::to_string(root->id)), std::vector<std::string>{"1"});
  EXPECT_EQ(texts("SELECT group_id FROM group_memberships WHERE user_id = " + std::to_string(root->id)),
            std::vector<std::string>{"1"});
  auto hash = texts("SELECT password_hash FROM users WHERE id = " + std::to_string(root->id)).at(0);
  // The hash is an Argon2id PHC string with version 19 and parameters m=19456, t=2, p=1.
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

  // Next start, same password: the account is found and stays as it is.
  exec("UPDATE users SET is_admin = 0 WHERE id = ?", root->id);
  // Both the flag and the membership are removed, so the next call has to restore them.
  exec("DELETE FROM group_memberships");
  auto again = await_value(ensure_admin_user(db, "root", "s3cret"));
  ASSERT_TRUE(again) << again.error().display();
  // The returned account equals the first one and the stored hash is the same text, so a matching
  // password does not rewrite the hash. The flag is set again, and exactly one Administrator
  // membership is added back.
  EXPECT_EQ(*again, *root);
  EXPECT_EQ(texts("SELECT is_admin, password_hash FROM users WHERE id = " + std::to_string(root->id)),
            std::vector<std::string>{"1|" + hash});
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE group_id = 1"), 1);
}

TEST_F(Seeding, ExistingAccountWithAnotherPasswordIsNotPromoted) {
  seed();
  auto mallory = await_value(create_user(db, "admin", "mine", std::nullopt, false));
  ASSERT_TRUE(mallory);
  auto before = snapshot();
  // An account made with a different password is not promoted. The call fails with the same
  // Invalid credentials error a wrong login gives, and the snapshot shows that no seeded table
  // changed.
  auto refused = await_value(ensure_admin_user(db, "admin", "configured"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::auth("Invalid credentials"));
  EXPECT_EQ(refused.error().display(), "Authentication error: Invalid credentials");
  EXPECT_EQ(snapshot(), before);
  // The reserved account can never be promoted.
  EXPECT_EQ(await_value(ensure_admin_user(db, "Deleted User", "SYSTEM_RESERVED")).error(),
            AppError::auth("Invalid credentials"));
}

TEST_F(Seeding, SigningSecret) {
  seed();
  // With no usable configured value, get_or_create_jwt_secret reuses the stored jwt_secret
  // setting. If there is none, it makes 64 alphanumeric characters and stores them.
  auto first = get_or_create_jwt_secret(*db, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  // isalnum is given unsigned char, so bytes above 127 are never passed as negative values, which
  // would be undefined.
  EXPECT_TRUE(std::all_of(first->begin(), first->end(), [](unsigned char c) { return std::isalnum(c); }));
  EXPECT_EQ(**get_server_setting(*db, "jwt_secret"), *first);
  EXPECT_EQ(*get_or_create_jwt_secret(*db, std::nullopt), *first);
  // An empty configured secret counts as none, so the stored one is kept.
  EXPECT_EQ(*get_or_create_jwt_secret(*db, std::string()), *first);

  // A non-empty configured secret is returned and also written to the setting, since the next call
  // without one returns it.
  EXPECT_EQ(*get_or_create_jwt_secret(*db, std::string("configured")), "configured");
  EXPECT_EQ(*get_or_create_jwt_secret(*db, std::nullopt), "configured");

  // A stored empty value is treated as missing, and a new 64-character secret replaces it.
  ASSERT_TRUE(set_server_setting(*db, "jwt_secret", ""));
  auto fresh = get_or_create_jwt_secret(*db, std::nullopt);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_NE(*fresh, *first);
}

TEST_F(Seeding, StartUpDutiesInOrder) {
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (3, 'ann', 'x', 'x', 'x')");
  exec("INSERT INTO channels (id, name, created_by, created_at) VALUES (4, 'talk', 3, 'x')");
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (3, 4, 'x')");

  // Only the name configured: no account is made.
  StoreStartUp settings;
  settings.admin_user = "boss";
  // run_store_start_up returns the signing secret. With a name but no password it creates no
  // account, yet it still clears voice sessions and leaves retention_days at its seeded 0.
  auto secret = await_value(run_store_start_up(db, settings));
  ASSERT_TRUE(secret) << secret.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'boss'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_sessions"), 0);
  EXPECT_EQ(**get_server_setting(*db, "retention_days"), "0");

  ASSERT_TRUE(set_server_setting(*db, "retention_days", "7"));
  settings.admin_password = "pw";
  // A configured retention_days overwrites the stored value on start, so 7 becomes 30. The secret
  // made on the first start is reused.
  settings.retention_days = "30";
  auto again = await_value(run_store_start_up(db, settings));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *secret);
  EXPECT_EQ(count("SELECT is_admin FROM users WHERE username = 'boss'"), 1);
  EXPECT_EQ(**get_server_setting(*db, "retention_days"), "30");

  // A failed administrator step does not stop the start; invalid UTF-8 is
  // not copied.
  settings.admin_password = "wrong";
  settings.retention_days = std::string("3\xFF");
  settings.jwt_secret = "fixed";
  // A wrong password makes the administrator step fail while start-up still succeeds, and the
  // configured secret is what it returns.
  auto third = await_value(run_store_start_up(db, settings));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "fixed");
  // The rejected retention text leaves the earlier 30 in place.
  EXPECT_EQ(**get_server_setting(*db, "retention_days"), "30");

  // An empty name or password makes no account and does not stop the start.
  for (auto [user, password] : {std::pair{"", "pw"}, std::pair{"nobody", ""}}) {
    settings.admin_user = user;
    settings.admin_password = password;
    // Each of the two cases has to start successfully on its own.
    ASSERT_TRUE(await_value(run_store_start_up(db, settings)));
  }
  // Neither case leaves an account under either name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username IN ('', 'nobody')"), 0);
}

}  // namespace
}  // namespace qm::db
