/*
 * Checks account handling on a seeded database: creation with password hashing and a first group,
 * login and bans, password changes and token versions, PHC hash parsing, display-name and colour
 * rules, ignores, the user list and deletion. Accounts come either from create_user, which hashes
 * the password, or from add_plain_user, which writes a row directly and cannot log in. Calls that
 * return coroutines are run to completion through await_value.
 */
#include <gtest/gtest.h>

#include "db/groups.hpp"
#include "crypto/passwords.hpp"
#include "db/seed.hpp"
#include "db/settings.hpp"
#include "db/user_lookup.hpp"
#include "db/users.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using testing::await_value;

class Users : public testing::DatabaseTest {
 protected:
  // Every test starts seeded, so the Default and Administrator groups and the reserved id 0
  // account exist.
  void SetUp() override {
    DatabaseTest::SetUp();
    auto seeded = seed_defaults(*db);
    ASSERT_TRUE(seeded) << seeded.error().display();
  }

  // An account written directly, without a real password hash.
  std::int64_t add_plain_user(std::string_view name, std::string_view display_name = {}) {
    // NULLIF stores an omitted display name as NULL rather than as an empty string.
    exec("INSERT INTO users (username, display_name, password_hash, created_at, last_seen) "
         "VALUES (?, NULLIF(?, ''), 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
         name, display_name);
    return scalar<std::int64_t>("SELECT id FROM users WHERE username = ?", name);
  }

  // Reads the first column of a single row as T, chosen at compile time among text, optional text
  // and integer. A failed prepare or a missing row is recorded as a failure, and T{} is returned.
  template <class T, class... Args>
  T scalar(std::string_view sql, const Args&... args) {
    auto connection = db->acquire();
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    stmt->bind(args...);
    auto row = stmt->fetch_optional([](const Statement& s) {
      if constexpr (std::is_same_v<T, std::string>) {
        return s.get_text(0);
      } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        return s.get_optional_text(0);
      } else {
        return s.get_int64(0);
      }
    });
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? **row : T{};
  }

  // Returns a user's group names sorted by name, so comparisons do not depend on insertion order.
  std::vector<std::string> groups_of(std::int64_t user) {
    auto connection = db->acquire();
    auto stmt = (*connection)->prepare(
        "SELECT ug.name FROM group_memberships gm JOIN user_groups ug ON ug.id = gm.group_id "
        "WHERE gm.user_id = ? ORDER BY ug.name");
    stmt->bind(user);
    return *stmt->fetch_all([](const Statement& s) { return s.get_text(0); });
  }

  AppResult<LoginResult> login(std::string name, std::string password) {
    return await_value(login_user(db, std::move(name), std::move(password)));
  }
};

TEST_F(Users, CreateAndLogIn) {
  auto ann = await_value(create_user(db, "ann", "correct horse", std::nullopt, false));
  ASSERT_TRUE(ann) << ann.error().display();
  EXPECT_EQ(ann->username, "ann");
  EXPECT_EQ(ann->created_at, ann->last_seen);
  auto hash = scalar<std::string>("SELECT password_hash FROM users WHERE id = ?", ann->id);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  // The hash text is the prefix, then 22 characters of salt, a $ and 43 characters of hash. These
  // are the unpadded base64 lengths of 16 and 32 bytes.
  EXPECT_EQ(hash.size(), std::string_view("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
  // With use_default_role at its seeded true, a new non-admin account joins Default only.
  EXPECT_EQ(groups_of(ann->id), std::vector<std::string>{"Default"});
  EXPECT_EQ(scalar<std::int64_t>("SELECT is_admin FROM users WHERE id = ?", ann->id), 0);

  // Usernames differ by case; each logs in with its own spelling only.
  auto big_ann = await_value(create_user(db, "Ann", "other secret", "Big Ann", false));
  ASSERT_TRUE(big_ann);
  EXPECT_EQ(big_ann->display_name, "Big Ann");
  auto taken = await_value(create_user(db, "ann", "whatever", std::nullopt, false));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), AppError::auth("Username already taken"));

  // Logging in returns token_version 0 for a new account and writes a new last_seen, which the
  // returned user carries.
  auto in = login("ann", "correct horse");
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_EQ(in->user.id, ann->id);
  EXPECT_EQ(in->token_version, 0);
  EXPECT_EQ(in->user.last_seen, *parse_rfc3339(scalar<std::string>("SELECT last_seen FROM users WHERE id = ?",
                                                                      ann->id)));
  EXPECT_GE(in->user.last_seen, ann->last_seen);

  // A wrong password, another case of the username and an unknown name all give the same Invalid
  // credentials error.
  for (auto [name, password] : {std::pair("ann", "other secret"), std::pair("ANN", "correct horse"),
                                std::pair("nobody", "correct horse")}) {
    auto refused = login(name, password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::auth("Invalid credentials")) << name;
  }
  // The reserved account's marker is no PHC string, so verification fails with the hash parse
  // error instead of an authentication error.
  auto reserved = login("Deleted User", "SYSTEM_RESERVED");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), AppError::other("password hash string missing field"));
}

TEST_F(Users, FirstGroupFollowsTheKindOfAccount) {
  // An administrator account joins Administrator only and has is_admin set. With use_default_role
  // false, a normal account joins no group.
  auto boss = await_value(create_user(db, "boss", "pw", std::nullopt, true));
  ASSERT_TRUE(boss);
  EXPECT_EQ(groups_of(boss->id), std::vector<std::string>{"Administrator"});
  EXPECT_EQ(scalar<std::int64_t>("SELECT is_admin FROM users WHERE id = ?", boss->id), 1);

  ASSERT_TRUE(set_server_setting(*db, "use_default_role", "false"));
  auto loner = await_value(create_user(db, "loner", "pw", std::nullopt, false));
  ASSERT_TRUE(loner);
  EXPECT_TRUE(groups_of(loner->id).empty());
}

TEST_F(Users, FailedGroupStepLeavesNoAccount) {
  // No group is the default one, and the name "Default" is taken: the
  // default role cannot be given.
  exec("UPDATE user_groups SET is_default = 0 WHERE name = 'Default'");
  // The failed group step also removes the new users row, so no half-made account stays behind.
  auto created = await_value(create_user(db, "half", "pw", std::nullopt, false));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM users WHERE username = 'half'"), 0);
}

TEST_F(Users, BanTest) {
  DateTime now = *parse_rfc3339("2025-06-01T12:00:00Z");
  struct Case {
    std::optional<std::string> banned_until;
    bool banned;
  };
  // Only the exact lowercase permanent bans forever. A time bans only when it lies strictly after
  // now, with offsets converted first, and text that is no time does not ban.
  const Case cases[] = {
      {std::nullopt, false},
      {"permanent", true},
      {"Permanent", false},
      {"2025-06-01T12:00:01+00:00", true},
      {"2025-06-01T14:00:01+02:00", true},
      {"2025-06-01T12:00:00+00:00", false},
      {"2025-06-01T11:59:59Z", false},
      {"tomorrow", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_banned(c.banned_until, now), c.banned) << c.banned_until.value_or("NULL");
}

TEST_F(Users, LogInOfABannedAccount) {
  auto cy = await_value(create_user(db, "cy", "pw", std::nullopt, false));
  ASSERT_TRUE(cy);
  exec("UPDATE users SET banned_until = 'permanent', last_seen = '2000-01-01T00:00:00+00:00' WHERE id = ?", cy->id);
  // The password is checked before the ban.
  EXPECT_EQ(login("cy", "wrong").error(), AppError::auth("Invalid credentials"));
  // A banned login fails without updating last_seen. Once banned_until is a second in the past,
  // the login works again.
  EXPECT_EQ(login("cy", "pw").error(), AppError::banned());
  EXPECT_EQ(scalar<std::string>("SELECT last_seen FROM users WHERE id = ?", cy->id), "2000-01-01T00:00:00+00:00");
  exec("UPDATE users SET banned_until = ? WHERE id = ?", DateTime::now().plus_seconds(-1).to_rfc3339_offset(), cy->id);
  EXPECT_TRUE(login("cy", "pw"));
}

TEST_F(Users, PasswordChangesEndEverySession) {
  auto dee = await_value(create_user(db, "dee", "first", std::nullopt, false));
  ASSERT_TRUE(dee);
  // change_password checks the current password and reports a missing user as an authentication
  // error. Success raises token_version from 0 to 1.
  EXPECT_EQ(await_value(change_password(db, dee->id, "wrong", "second")).error(),
            AppError::auth("Current password is incorrect"));
  EXPECT_EQ(await_value(change_password(db, 404, "first", "second")).error(), AppError::auth("User not found"));
  ASSERT_TRUE(await_value(change_password(db, dee->id, "first", "second")));
  EXPECT_EQ(*get_token_version(*db, dee->id), 1);
  EXPECT_FALSE(login("dee", "first"));
  EXPECT_TRUE(login("dee", "second"));

  // reset_password needs no current password and reports a missing user as a database error. It
  // raises the version to 2.
  EXPECT_EQ(await_value(reset_password(db, 404, "third")).error(), AppError::database("User not found"));
  ASSERT_TRUE(await_value(reset_password(db, dee->id, "third")));
  EXPECT_EQ(*get_token_version(*db, dee->id), 2);
  EXPECT_TRUE(login("dee", "third"));

  // Incrementing for an unknown id succeeds without effect, and that id's version reads as 0.
  ASSERT_TRUE(increment_token_version(*db, dee->id));
  ASSERT_TRUE(increment_token_version(*db, 404));
  EXPECT_EQ(*get_token_version(*db, dee->id), 3);
  EXPECT_EQ(*get_token_version(*db, 404), 0);
}

TEST(PasswordHashes, PhcStrings) {
  auto hash = hash_password("pw");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(phc_string_error(*hash));
  // Two hashes of the same password differ because each one gets a new salt.
  EXPECT_NE(*hash, *hash_password("pw"));  // a fresh salt each time
  EXPECT_TRUE(verify_password(*hash, "pw"));
  EXPECT_FALSE(verify_password(*hash, "pW"));
  // Parameters come from the stored text.
  auto cheap = std::string("$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$");
  // A string with other parameters is accepted as PHC text, and verification uses those
  // parameters. The hash part does not match here, so verification fails.
  EXPECT_FALSE(phc_string_error(cheap + "AAAA"));
  EXPECT_FALSE(verify_password(cheap + "AAAA", "pw"));

  struct Case {
    const char* text;
    const char* error;  // nullptr: a PHC string
  };
  // $argon2id alone passes, so the fields after the algorithm are optional. A capital algorithm
  // name, a version that is no number or an empty salt is invalid, and a sixth field is trailing
  // data.
  const Case cases[] = {
      {"SYSTEM_RESERVED", "password hash string missing field"},
      {"", "password hash string missing field"},
      {"$", "password hash string missing field"},
      {"$argon2id", nullptr},
      {"$Argon2id$v=19", "password hash string invalid"},
      {"$argon2id$v=x$m=1", "password hash string invalid"},
      {"$argon2id$v=19$m=1$salt$hash$more", "password hash string contains trailing data"},
      {"$argon2id$v=19$m=1$$hash", "password hash string invalid"},
  };
  for (const auto& c : cases) {
    auto error = phc_string_error(c.text);
    // Whether an error exists is compared first, and its text only when both sides expect one.
    EXPECT_EQ(error.has_value(), c.error != nullptr) << c.text;
    if (error && c.error) {
      EXPECT_EQ(*error, c.error) << c.text;
    }
  }
}

TEST_F(Users, DisplayNames) {
  std::int64_t ann = add_plain_user("ann");
  std::int64_t big_bob = add_plain_user("Bob");
  std::int64_t bob = add_plain_user("bob");
  std::int64_t cy = add_plain_user("cy");
  DateTime t0 = DateTime::now();
  auto at = [&](std::int64_t seconds) { return t0.plus_seconds(seconds); };
  // Maps a result to ok or to its error text, so each expectation is one string comparison.
  auto failure = [](const AppResult<void>& result) { return result ? std::string("ok") : result.error().text(); };

  // Surrounding spaces and tabs are trimmed before storing. A change is allowed 3600 seconds after
  // the last one but not at 3599, and refused attempts do not move that time.
  EXPECT_EQ(failure(update_identity(*db, ann, "  Annie\t", t0)), "ok");
  EXPECT_EQ(get_display_name(*db, ann), "Annie");
  EXPECT_EQ(failure(update_identity(*db, ann, "Anna", at(3599))), "You can only change your identity once per hour");
  // Checks against usernames and other display names ignore case, but an account may change the
  // case of its own display name.
  EXPECT_EQ(failure(update_identity(*db, ann, "BOB", at(3600))), "Display name cannot match an existing username");
  EXPECT_EQ(failure(update_identity(*db, ann, "Ann", at(3600))), "Display name cannot match an existing username");
  EXPECT_EQ(failure(update_identity(*db, big_bob, "annie", t0)), "This display name is already taken");
  EXPECT_EQ(failure(update_identity(*db, ann, "ANNIE", at(3600))), "ok");  // its own name, other case
  // A name of only spaces clears the display name to NULL and still counts as a change, so a
  // change at 7201, one second later, is refused.
  EXPECT_EQ(failure(update_identity(*db, ann, " ", at(7200))), "ok");
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT display_name FROM users WHERE id = ?", ann), std::nullopt);
  EXPECT_EQ(failure(update_identity(*db, ann, "Again", at(7201))), "You can only change your identity once per hour");

  // The limit counts characters, not bytes: 32 two-byte characters (64 bytes) pass, and 33 do not.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "\xC3\xA9";  // é
  EXPECT_EQ(failure(update_identity(*db, bob, thirty_two + "\xC3\xA9", t0)), "Display name too long (max 32 chars)");
  EXPECT_EQ(failure(update_identity(*db, bob, thirty_two, t0)), "ok");
  EXPECT_EQ(get_display_name(*db, bob), thirty_two);

  exec("UPDATE users SET display_name_changed_at = 'soon' WHERE id = ?", cy);
  // An unreadable display_name_changed_at fails as a Database error, while an unknown id succeeds.
  EXPECT_EQ(update_identity(*db, cy, "Cyd", t0).error().kind(), AppError::Kind::Database);
  EXPECT_TRUE(update_identity(*db, 404, "Ghost", t0));
}

TEST_F(Users, Colours) {
  std::int64_t ann = add_plain_user("ann");
  struct Case {
    const char* color;
    const char* failure;  // nullptr: stored
  };
  // A value must be # plus six characters, counted in bytes. The last case is seven bytes
  // including a two-byte character, so it passes the length check and then fails as not hex.
  const Case cases[] = {
      {"#a1B2c3", nullptr},
      {"a1b2c3d", "Invalid color format. Use #RRGGBB"},
      {"#12345", "Invalid color format. Use #RRGGBB"},
      {"#1234567", "Invalid color format. Use #RRGGBB"},
      {"#12345g", "Invalid hex color"},
      {"#1234\xC3\xA9", "Invalid hex color"},
  };
  for (const auto& c : cases) {
    // Both colour setters share the same rules and messages.
    for (auto set : {&set_accent_color, &set_avatar_color}) {
      auto result = set(*db, ann, c.color);
      if (c.failure) {
        ASSERT_FALSE(result) << c.color;
        EXPECT_EQ(result.error(), AppError::other(c.failure)) << c.color;
      } else {
        EXPECT_TRUE(result) << c.color;
      }
    }
  }
  // Letter case is stored as given. An unknown account reads as no colour rather than as an error.
  EXPECT_EQ(*get_accent_color(*db, ann), "#a1B2c3");
  EXPECT_EQ(*get_avatar_color(*db, ann), "#a1B2c3");
  EXPECT_EQ(*get_accent_color(*db, 404), std::nullopt);
  ASSERT_TRUE(set_avatar_url(*db, ann, "custom"));
  EXPECT_EQ(get_user_by_id(*db, ann)->value().avatar_url, "custom");
  ASSERT_TRUE(clear_avatar_url(*db, ann));
  EXPECT_EQ(get_user_by_id(*db, ann)->value().avatar_url, std::nullopt);
}

TEST_F(Users, Ignores) {
  std::int64_t ann = add_plain_user("ann");
  std::int64_t bob = add_plain_user("bob");
  // Ignoring twice and ignoring oneself both succeed, and the list then holds each id once.
  // Unignoring twice also succeeds.
  ASSERT_TRUE(ignore_user(*db, ann, bob));
  ASSERT_TRUE(ignore_user(*db, ann, bob));
  ASSERT_TRUE(ignore_user(*db, ann, ann));
  auto ignored = get_ignored_users(*db, ann);
  ASSERT_TRUE(ignored);
  std::sort(ignored->begin(), ignored->end());
  EXPECT_EQ(*ignored, (std::vector<std::int64_t>{ann, bob}));
  ASSERT_TRUE(unignore_user(*db, ann, bob));
  ASSERT_TRUE(unignore_user(*db, ann, bob));
  EXPECT_EQ(*get_ignored_users(*db, ann), std::vector<std::int64_t>{ann});
  // An unknown target fails as a Database error.
  EXPECT_EQ(ignore_user(*db, ann, 404).error().kind(), AppError::Kind::Database);
}

TEST_F(Users, UserListLeavesOutTheReservedAccount) {
  std::int64_t ann = add_plain_user("ann", "Annie");
  std::int64_t bob = add_plain_user("Bob");
  exec("UPDATE users SET timeout_until = '2030-01-01T00:00:00+00:00' WHERE id = ?", bob);
  auto low = create_group(*db, "low", std::nullopt, "#000000", 5);
  auto high = create_group(*db, "high", std::nullopt, std::nullopt, 50);
  for (auto group : {*low, *high}) ASSERT_TRUE(add_user_to_group(*db, ann, group));
  ASSERT_TRUE(add_user_to_default_group(*db, ann));

  // The reserved id 0 account is left out. Users are ordered by username bytes, so Bob comes
  // before ann. Each entry lists its groups by position from highest to lowest, with a NULL colour
  // kept as none.
  auto users = get_all_users(*db);
  ASSERT_TRUE(users) << users.error().display();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].user.username, "Bob");  // byte order
  EXPECT_EQ((*users)[0].timeout_until, "2030-01-01T00:00:00+00:00");
  EXPECT_TRUE((*users)[0].groups.empty());
  const auto& entry = (*users)[1];
  EXPECT_EQ(entry.user.display_name, "Annie");
  std::vector<UserGroupEntry> expected = {
      {*high, "high", std::nullopt, 50}, {2, "Default", "#6B7280", 10}, {*low, "low", "#000000", 5}};
  EXPECT_EQ(entry.groups, expected);
}

TEST_F(Users, DeleteUserHandsWorkToTheReservedAccount) {
  // Id 0 is refused, and so is id 1 once the first plain account holds it. An unknown id is a
  // database error.
  EXPECT_EQ(delete_user(*db, 0).error(), AppError::permission("Cannot delete reserved system users"));
  add_plain_user("owner");
  EXPECT_EQ(delete_user(*db, 1).error(), AppError::permission("Cannot delete reserved system users"));
  EXPECT_EQ(delete_user(*db, 404).error(), AppError::database("User not found"));

  std::int64_t gone = add_plain_user("gone");
  std::int64_t stays = add_plain_user("stays");
  exec("INSERT INTO channels (id, name, created_by, created_at) VALUES (5, 'made-by-gone', ?, 'x')", gone);
  exec("INSERT INTO messages (id, content, user_id, channel_id, created_at) VALUES (1, 'hi', ?, 5, 'x')", gone);
  exec("INSERT INTO messages (id, content, user_id, recipient_id, created_at) VALUES (2, 'dm', ?, ?, 'x')", stays,
       gone);
  exec("INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) VALUES ('w', 't', 5, ?, 'x')",
       gone);
  ASSERT_TRUE(ignore_user(*db, stays, gone));
  ASSERT_TRUE(add_user_to_default_group(*db, gone));
  // A permission lookup for the account comes first, so the final cache check follows a lookup
  // made for it.
  ASSERT_TRUE(check_permission(*db, gone, Permission::ViewChannel, std::nullopt));

  // Deleting moves authored messages, received direct messages and created channels to id 0. It
  // removes the account's webhooks, ignore entries and memberships, and leaves no permission cache
  // entry for it.
  ASSERT_TRUE(delete_user(*db, gone));
  EXPECT_EQ(scalar<std::int64_t>("SELECT user_id FROM messages WHERE id = 1"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT recipient_id FROM messages WHERE id = 2"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT created_by FROM channels WHERE id = 5"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM webhooks"), 0);
  EXPECT_TRUE(get_ignored_users(*db, stays)->empty());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM group_memberships WHERE user_id = ?", gone), 0);
  EXPECT_EQ(db->permission_cache().lock().find(gone), nullptr);
}

}  // namespace
}  // namespace qm::db
