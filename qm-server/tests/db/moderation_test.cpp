/*
 * Exercises the moderation database calls: how ban and time-out ends are computed and clamped, how
 * addresses are put in one canonical spelling, and how address bans, account bans, time-outs and
 * slow mode are stored and read. Most tests run on the ChatTest fixture, which supplies the
 * database and the SQL helpers used to set rows up and inspect them. Address bans are stored under
 * the canonical address. Their answers are kept in a cache that any write to ip_bans clears, and
 * ended bans are purged when an address is checked, not when bans are listed. The last test opens
 * its own database so that a second SQLite connection can hold the write lock.
 */
#include "db/moderation.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "db/time_text.hpp"
#include "qm-server/tests/support/chat_test_support.hpp"

namespace qm::db {
namespace {

// The text form of kLatestEnd, the ceiling that every computed end is clamped to; unlike the other
// expected ends, it carries no fraction of a second.
constexpr const char* kLatestText = "9999-12-31T23:59:59+00:00";

// Counts of zero, negative counts and kMin all give back the start unchanged, and counts large
// enough to overflow give the ceiling instead of wrapping.
TEST(ModerationTimes, EndsSaturateAndNeverGoBackwards) {
  // The half second in the start shows up as ".500" in each expected end, so the fraction is
  // carried through the arithmetic.
  const DateTime start = *parse_rfc3339("2025-03-04T05:06:07.5Z");
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t seconds;
    const char* end;
  };
  // For example, 86'400 seconds is one day, so 2025-03-04T05:06:07.5 becomes 2025-03-05 at the
  // same clock time. kLatestEnd.seconds counted from a start in 2025 lands past the ceiling, and
  // so does the largest uint32 count of days, multiplied out in seconds.
  const Case seconds[] = {
      {0, "2025-03-04T05:06:07.500+00:00"},
      {-5, "2025-03-04T05:06:07.500+00:00"},
      {kMin, "2025-03-04T05:06:07.500+00:00"},
      {86'400, "2025-03-05T05:06:07.500+00:00"},
      {kMax, kLatestText},
      {kLatestEnd.seconds, kLatestText},
      {std::int64_t{4294967295} * 86'400, kLatestText},
  };
  // The streamed count names the failing case in the test output.
  for (const auto& c : seconds) EXPECT_EQ(time_text(end_after_seconds(start, c.seconds)), c.end) << c.seconds;
  // kMax / 60 + 1 overflows when it is turned into seconds. kMax / 60 fits once converted but
  // overflows when added to the start, so both overflow paths are covered.
  const Case minutes[] = {
      {15, "2025-03-04T05:21:07.500+00:00"},
      {-15, "2025-03-04T05:06:07.500+00:00"},
      {kMin, "2025-03-04T05:06:07.500+00:00"},
      {kMax, kLatestText},
      {kMax / 60 + 1, kLatestText},
      {kMax / 60, kLatestText},
  };
  for (const auto& c : minutes) EXPECT_EQ(time_text(end_after_minutes(start, c.seconds)), c.end) << c.seconds;
  // Just short of the end, a fraction of a second would pass it.
  const DateTime late = kLatestEnd.plus_seconds(-1);
  EXPECT_EQ(time_text(end_after_seconds(DateTime{late.seconds, 900'000'000}, 1)), kLatestText);
  // A start already past the ceiling, with nothing added, still comes back as the ceiling, so no
  // computed end ever exceeds it.
  EXPECT_EQ(time_text(end_after_seconds(kLatestEnd.plus_seconds(10), 0)), kLatestText);
}

TEST(ModerationTimes, CanonicalAddresses) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // Hex digits are lower-cased and zero runs compressed, IPv4-mapped IPv6 addresses are reduced to
  // dotted IPv4, and text that is not an address, even empty, comes back unchanged.
  const Case cases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"::FFFF:a00:7", "10.0.0.7"},
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_ip(c.given), c.stored) << c.given;
}

class Moderation : public testing::ChatTest {};

TEST_F(Moderation, AddressBans) {
  auto none = check_ip_ban(*db, "10.0.0.1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The ban is given in the mapped spelling, yet each spelling below finds it, because both the
  // stored key and every lookup are canonicalized.
  ASSERT_TRUE(ban_ip(*db, "::ffff:10.0.0.1", "Rate limit exceeded", 15));
  for (const char* spelling : {"10.0.0.1", "::ffff:10.0.0.1", "::FFFF:0a00:0001"}) {
    auto reason = check_ip_ban(*db, spelling);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "Rate limit exceeded") << spelling;
  }
  EXPECT_FALSE(*check_ip_ban(*db, "10.0.0.2"));

  // A second ban replaces the first.
  const std::string first_until = *text("SELECT banned_until FROM ip_bans");
  ASSERT_TRUE(ban_ip(*db, "10.0.0.1", "again", 60));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bans"), 1);
  EXPECT_EQ(text("SELECT reason FROM ip_bans"), "again");
  // Both ends use the same fixed-width format and offset, so comparing the text orders them by
  // time.
  EXPECT_GT(*text("SELECT banned_until FROM ip_bans"), first_until);

  ASSERT_TRUE(unban_ip(*db, "::ffff:10.0.0.1"));
  EXPECT_FALSE(*check_ip_ban(*db, "10.0.0.1"));
  // Lifting a ban that does not exist still succeeds.
  ASSERT_TRUE(unban_ip(*db, "10.9.9.9"));
}

// The check's answers are kept per address, in any spelling of it, until
// ip_bans changes, through whichever statement.
TEST_F(Moderation, AddressBanAnswersAreKeptUntilTheBansChange) {
  // cached_ip_ban gives an empty result when nothing is kept. A kept answer that holds no reason
  // means the address was checked and found not banned.
  EXPECT_FALSE(cached_ip_ban(*db, "10.0.0.1"));
  ASSERT_TRUE(check_ip_ban(*db, "10.0.0.1"));
  // The check above, made with a different spelling, is found here, so the cache is keyed by the
  // canonical address.
  auto kept = cached_ip_ban(*db, "::ffff:10.0.0.1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(cached_ip_ban(*db, "10.0.0.2"));

  ASSERT_TRUE(ban_ip(*db, "10.0.0.2", "flood", 15));
  // A ban on one address drops the kept answers for every address.
  EXPECT_FALSE(cached_ip_ban(*db, "10.0.0.1"));
  EXPECT_EQ(*check_ip_ban(*db, "10.0.0.2"), "flood");
  EXPECT_FALSE(*check_ip_ban(*db, "10.0.0.1"));
  kept = cached_ip_ban(*db, "10.0.0.2");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "flood");

  exec("UPDATE ip_bans SET reason = 'renamed'");
  EXPECT_FALSE(cached_ip_ban(*db, "10.0.0.2"));
  EXPECT_EQ(*check_ip_ban(*db, "10.0.0.2"), "renamed");
  exec("DELETE FROM ip_bans WHERE ip = '10.0.0.2'");
  EXPECT_FALSE(cached_ip_ban(*db, "10.0.0.2"));
  EXPECT_FALSE(*check_ip_ban(*db, "10.0.0.2"));
}

// The direct insert gives one ban that has already ended, two that end far in the future and one
// with a NULL reason.
TEST_F(Moderation, EndedAddressBansArePurgedAndNotListed) {
  const std::string now = now_time_text();
  exec(
      "INSERT INTO ip_bans (ip, reason, banned_at, banned_until) VALUES "
      "('1.1.1.1', 'old', '2025-01-01T00:00:00+00:00', '2025-01-01T00:15:00+00:00'), "
      "('2.2.2.2', 'first', '2025-01-02T00:00:00+00:00', '9000-01-01T00:00:00+00:00'), "
      "('3.3.3.3', NULL, '2025-01-03T00:00:00+00:00', '9000-01-01T00:00:00+00:00')");
  ASSERT_TRUE(ban_ip(*db, "4.4.4.4", "newest", 5));
  // A negative length gives an end equal to the start, so this ban has already ended when the
  // listing runs.
  ASSERT_TRUE(ban_ip(*db, "5.5.5.5", "no time at all", -10));
  ASSERT_TRUE(ban_ip(*db, "6.6.6.6", "for ever", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(text("SELECT banned_until FROM ip_bans WHERE ip = '6.6.6.6'"), kLatestText);
  EXPECT_EQ(text("SELECT banned_until FROM ip_bans WHERE ip = '5.5.5.5'"),
            text("SELECT banned_at FROM ip_bans WHERE ip = '5.5.5.5'"));

  auto listed = get_banned_ips(*db);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> ips;
  for (const auto& ban : *listed) ips.push_back(ban.ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"6.6.6.6", "4.4.4.4", "3.3.3.3", "2.2.2.2"}));
  EXPECT_FALSE((*listed)[2].reason);
  EXPECT_EQ((*listed)[0].banned_until, kLatestEnd);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bans"), 6);  // listing deletes nothing

  // Checking any address purges every ended ban, taking the rows from six to four.
  auto old = check_ip_ban(*db, "1.1.1.1");
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_bans"), 4);
  auto without_reason = check_ip_ban(*db, "3.3.3.3");
  ASSERT_TRUE(without_reason);
  // A NULL reason is reported as an empty string, which still means banned.
  EXPECT_EQ(*without_reason, "");
}

TEST_F(Moderation, AccountBans) {
  std::int64_t lounge = add_channel("lounge");
  // Group 1 is the default and group 2 an extra one; user 2 belongs to both and user 3 only to the
  // default, and both users sit in lounge's voice.
  exec(
      "INSERT INTO user_groups (id, name, is_default, position, created_at) VALUES "
      "(1, 'Default', 1, 10, 'x'), (2, 'mods', 0, 50, 'x')");
  exec("INSERT INTO group_memberships (user_id, group_id, added_at) VALUES (2, 1, 'x'), (2, 2, 'x'), (3, 1, 'x')");
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (2, ?, 'x'), (3, ?, 'x')", lounge, lounge);

  auto unknown = ban_user(*db, 42, 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError::database("User not found"));

  // Zero days: over at once, but the groups and voice sessions are gone.
  ASSERT_TRUE(ban_user(*db, kAnn, 0));
  EXPECT_FALSE(*is_user_banned(*db, kAnn));
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE user_id = 2"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_sessions WHERE user_id = 2"), 0);
  // The other user's group membership and voice session are untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE user_id = 3"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM voice_sessions WHERE user_id = 3"), 1);

  ASSERT_TRUE(ban_user(*db, kAnn, 7));
  EXPECT_TRUE(*is_user_banned(*db, kAnn));
  // The largest uint32 count of days saturates to the ceiling instead of overflowing.
  ASSERT_TRUE(ban_user(*db, kAnn, std::numeric_limits<std::uint32_t>::max()));
  EXPECT_EQ(text("SELECT banned_until FROM users WHERE id = 2"), kLatestText);
  EXPECT_TRUE(*is_user_banned(*db, kAnn));
  // No length at all is a permanent ban, stored as the literal text "permanent".
  ASSERT_TRUE(ban_user(*db, kBob, std::nullopt));
  EXPECT_EQ(text("SELECT banned_until FROM users WHERE id = 3"), "permanent");
  EXPECT_TRUE(*is_user_banned(*db, kBob));

  ASSERT_TRUE(unban_user(*db, kBob));
  EXPECT_FALSE(text("SELECT banned_until FROM users WHERE id = 3"));
  EXPECT_FALSE(*is_user_banned(*db, kBob));

  // Lifting a ban gives back the default group, whatever the setting says,
  // and no other group.
  exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('use_default_role', 'false', 'x')");
  ASSERT_TRUE(unban_user(*db, kAnn));
  EXPECT_FALSE(*is_user_banned(*db, kAnn));
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE user_id = 2 AND group_id = 1"), 1);
  // Only the default group comes back; the extra group taken away by the ban does not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_memberships WHERE user_id = 2"), 1);
  auto unknown_unban = unban_user(*db, 42);
  ASSERT_FALSE(unknown_unban);
  EXPECT_EQ(unknown_unban.error().kind(), AppError::Kind::Database);
  // An unknown id is an error for unban_user but simply "not banned" for is_user_banned.
  auto missing = is_user_banned(*db, 42);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Moderation, TimeOuts) {
  auto unknown = set_user_timeout(*db, 42, DateTime::now().plus_seconds(60));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError::database("No user found with id=42"));

  EXPECT_FALSE(*is_timed_out(*db, kAnn));
  EXPECT_FALSE(*is_timed_out(*db, 42));
  ASSERT_TRUE(set_user_timeout(*db, kAnn, end_after_minutes(DateTime::now(), 10)));
  EXPECT_TRUE(*is_timed_out(*db, kAnn));
  ASSERT_TRUE(clear_user_timeout(*db, kAnn));
  EXPECT_FALSE(text("SELECT timeout_until FROM users WHERE id = 2"));
  EXPECT_FALSE(*is_timed_out(*db, kAnn));
  // Clearing a time-out for an unknown id succeeds, while setting one fails.
  EXPECT_TRUE(clear_user_timeout(*db, 42));

  struct Case {
    std::string stored;
    bool timed_out;
  };
  // A user is timed out only while the stored text parses as a time still in the future; text that
  // does not parse counts as not timed out, not as an error.
  const Case cases[] = {
      {time_text(DateTime::now().plus_seconds(5)), true},
      {time_text(DateTime::now().plus_seconds(-1)), false},
      {"2025-01-01T00:00:00+00:00", false},
      {"9999-12-31T23:59:59+00:00", true},
      {"not a time", false},
  };
  for (const auto& c : cases) {
    exec("UPDATE users SET timeout_until = ? WHERE id = 2", c.stored);
    auto timed_out = is_timed_out(*db, kAnn);
    ASSERT_TRUE(timed_out) << c.stored;
    EXPECT_EQ(*timed_out, c.timed_out) << c.stored;
  }

  // An end past the last representable second is stored as that second.
  ASSERT_TRUE(set_user_timeout(*db, kBob, DateTime{kLatestEnd.seconds + 86'400 * 400, 5}));
  EXPECT_EQ(text("SELECT timeout_until FROM users WHERE id = 3"), kLatestText);
  EXPECT_TRUE(*is_timed_out(*db, kBob));
}

TEST_F(Moderation, SlowMode) {
  std::int64_t lounge = add_channel("lounge");
  EXPECT_EQ(*get_slow_mode(*db, lounge), 0u);
  // The full uint32 range is stored and read back intact.
  ASSERT_TRUE(set_slow_mode(*db, lounge, 4294967295u));
  EXPECT_EQ(*get_slow_mode(*db, lounge), 4294967295u);
  ASSERT_TRUE(set_slow_mode(*db, lounge, 0));
  EXPECT_EQ(*get_slow_mode(*db, lounge), 0u);
  // Setting slow mode on a channel that does not exist succeeds, and reading it back gives 0, as a
  // value that is not a number does.
  ASSERT_TRUE(set_slow_mode(*db, 999, 10));
  EXPECT_EQ(*get_slow_mode(*db, 999), 0u);
  exec("UPDATE channels SET slow_mode_delay = 'x' WHERE id = ?", lounge);
  EXPECT_EQ(*get_slow_mode(*db, lounge), 0u);
}

// Every new connection checks its address. While another process holds the
// write lock, the check answers at once when no ended ban waits to be
// purged, instead of waiting out the busy time-out for a purge with nothing
// to do; an ended ban is still purged once the lock is gone.
TEST(AddressBanCheckWhileLocked, AnswersWithoutWaitingWhenNothingIsToBePurged) {
  testing::TempDir dir;
  PoolOptions options = default_pool_options();
  // A two-second busy time-out makes any wait for the lock large enough to measure.
  options.connection.busy_timeout_ms = 2000;
  auto opened = open_database(dir.file("quillmesh.db"), dir.file("drive"), 0, options);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<Database> db = *opened;
  ASSERT_TRUE(ban_ip(*db, "10.0.0.1", "flood", 60));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("quillmesh.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE together with a write that changes nothing leaves this second connection
  // holding the write lock until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE ip_bans SET reason = reason", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  auto banned = check_ip_ban(*db, "10.0.0.1");
  auto free = check_ip_ban(*db, "10.0.0.2");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(banned) << banned.error().display();
  EXPECT_EQ(*banned, "flood");
  ASSERT_TRUE(free) << free.error().display();
  EXPECT_FALSE(*free);
  // Not one busy time-out (2 s) each.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // With the lock gone, the stored ban is given an end long past, so the next check has an ended
  // ban to purge.
  ASSERT_TRUE(execute_alone(*db, "UPDATE ip_bans SET banned_until = '2000-01-01T00:00:00+00:00'"));
  auto ended = check_ip_ban(*db, "10.0.0.1");
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  // Counting the rows directly shows that the check really deleted the ended ban.
  auto rows = db->with_connection([](Connection& c) { return select_id(c, "SELECT COUNT(*) FROM ip_bans"); });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 0);
  db->close();
}

}  // namespace
}  // namespace qm::db
