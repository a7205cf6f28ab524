/*
 * Checks reading accounts back from the users table: by id, by exact username or display name, and
 * the display-name fallback used when a lookup yields nothing. The fixture inserts four rows
 * covering a full profile, NULL fields, an empty display name and a last_seen written in SQLite's
 * space form.
 */
#include <gtest/gtest.h>

#include "db/user_lookup.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

class UserLookup : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    exec("INSERT INTO users (id, username, display_name, avatar_url, avatar_color, accent_color, password_hash, "
         "created_at, last_seen) VALUES "
         "(0, 'Deleted User', NULL, NULL, NULL, NULL, 'SYSTEM_RESERVED', "
         "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
         "(2, 'ann', 'Annie', '/a.png', '#112233', '#445566', 'x', "
         "'2025-03-04T05:06:07.120+00:00', '2025-03-05T00:00:00+00:00'), "
         "(3, 'bob', NULL, NULL, NULL, NULL, 'x', '2025-03-04T05:06:07+00:00', '2025-03-04 05:06:08'), "
         "(4, 'cy', '', NULL, NULL, NULL, 'x', '2025-03-04T05:06:07+00:00', '2025-03-04T05:06:07+00:00')");
  }
};

TEST_F(UserLookup, ById) {
  auto ann = get_user_by_id(*db, 2);
  ASSERT_TRUE(ann && *ann);
  UserInfo expected;
  expected.id = 2;
  expected.username = "ann";
  expected.display_name = "Annie";
  expected.avatar_url = "/a.png";
  expected.avatar_color = "#112233";
  expected.accent_color = "#445566";
  // Stored times are compared as parsed instants, so .120+00:00 in the row equals .120Z here.
  expected.created_at = *parse_rfc3339("2025-03-04T05:06:07.120Z");
  expected.last_seen = *parse_rfc3339("2025-03-05T00:00:00Z");
  EXPECT_EQ(**ann, expected);

  // The reserved id 0 account is returned like any other.
  auto reserved = get_user_by_id(*db, 0);
  ASSERT_TRUE(reserved && *reserved);
  EXPECT_EQ((*reserved)->username, "Deleted User");

  auto missing = get_user_by_id(*db, 99);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(UserLookup, ByNameMatchesUsernameOrDisplayNameExactly) {
  struct Case {
    const char* name;
    std::int64_t id;  // 0 for none
  };
  // Matching is exact and case-sensitive against either the username or the display name. An id of
  // 0 in this table means no match.
  const Case cases[] = {{"ann", 2}, {"Annie", 2}, {"ANNIE", 0}, {"Ann", 0}, {"bob", 3}, {" bob", 0}, {"nobody", 0}};
  for (const auto& c : cases) {
    auto user = get_user_by_name(*db, c.name);
    ASSERT_TRUE(user) << c.name;
    EXPECT_EQ(*user ? (*user)->id : 0, c.id) << c.name;
  }
}

TEST_F(UserLookup, DisplayNames) {
  EXPECT_EQ(get_display_name(*db, 2), "Annie");
  // A NULL display name falls back to the username, while an empty one is returned as it is. An
  // unknown id or a closed database gives the text ID followed by the id.
  EXPECT_EQ(get_display_name(*db, 3), "bob");
  EXPECT_EQ(get_display_name(*db, 4), "");
  EXPECT_EQ(get_display_name(*db, 42), "ID 42");
  db->close();
  EXPECT_EQ(get_display_name(*db, 2), "ID 2");
}

TEST_F(UserLookup, UnreadableTimeIsADatabaseError) {
  // A created_at that is no time makes the whole read fail as a Database error, and the
  // display-name lookup then falls back to the ID form.
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (9, 'eve', 'x', 'soon', 'x')");
  auto user = get_user_by_id(*db, 9);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(get_display_name(*db, 9), "ID 9");
}

}  // namespace
}  // namespace qm::db
