/*
 * Stores and reads moderation state: address bans in ip_bans, account bans and chat time-outs as
 * end texts on users rows, and a slow-mode delay per channel. Every end is worked out from a start
 * and a count, capped at kLatestEnd, and written as time text, so the code can compare it with
 * now_time_text as text. Each address is stored and looked up by its canonical_ip form.
 * check_ip_ban answers from the store and fills the IP ban cache, which cached_ip_ban reads.
 * Several writers also drop the matching entries in the permission, user-access or hot-value
 * caches, some of them even when the write failed.
 */
#include "db/moderation.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <limits>

#include "db/groups.hpp"
#include "db/hot_values.hpp"
#include "db/permissions.hpp"
#include "db/time_text.hpp"
#include "db/users.hpp"
#include "logging/log.hpp"

namespace qm::db {
namespace {

// Runs one statement with its bound arguments on a pooled connection. It returns execute's count,
// which set_user_timeout reads as the number of rows changed.
template <class... Args>
AppResult<std::int64_t> run_statement(Database& db, std::string_view sql, const Args&... args) {
  return db.with_connection([&](Connection& connection) { return connection.execute(sql, args...); });
}

// "YYYY-MM-DD HH:MM:SS[.fff] UTC", as the time-out log line shows an end.
std::string log_time(const DateTime& time) {
  std::string text = time.format("%Y-%m-%d %H:%M:%S");
  append_fraction(text, time.nanos);
  text += " UTC";
  return text;
}

}  // namespace

DateTime end_after_seconds(const DateTime& start, std::int64_t seconds) {
  // A start at or past the cap stays at the cap, even for a zero count.
  if (start >= kLatestEnd) return kLatestEnd;
  if (seconds <= 0) return start;
  // The count is checked against the distance left instead of being added first, so start.seconds
  // + seconds cannot overflow. For example, with start.seconds = 253402300000 and seconds = 1000,
  // only 799 seconds are left, so the result is kLatestEnd. An exact fit also takes this branch.
  if (seconds >= kLatestEnd.seconds - start.seconds) return kLatestEnd;
  DateTime end = start.plus_seconds(seconds);
  return end < kLatestEnd ? end : kLatestEnd;
}

DateTime end_after_minutes(const DateTime& start, std::int64_t minutes) {
  // Zero or negative minutes give the start itself, and a start past the cap is still capped.
  if (minutes <= 0) return end_after_seconds(start, 0);
  // minutes * 60 would overflow int64 here. Any count of seconds this large reaches the cap from a
  // start that is not before the epoch, so kLatestEnd.seconds is passed in its place.
  if (minutes > std::numeric_limits<std::int64_t>::max() / 60) return end_after_seconds(start, kLatestEnd.seconds);
  return end_after_seconds(start, minutes * 60);
}

std::string canonical_ip(std::string_view address) {
  // The copy gives inet_pton the NUL-terminated text it needs.
  std::string text(address);
  // 16 bytes hold an IPv6 address; an IPv4 parse fills only the first 4.
  unsigned char bytes[16];
  char printed[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    if (inet_ntop(AF_INET, bytes, printed, sizeof printed) != nullptr) return printed;
    return text;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    // Ten zero bytes and then two 0xff bytes are the standard IPv4-mapped IPv6 prefix.
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      if (inet_ntop(AF_INET, bytes + 12, printed, sizeof printed) != nullptr) return printed;
    } else if (inet_ntop(AF_INET6, bytes, printed, sizeof printed) != nullptr) {
      return printed;
    }
  }
  // Text that neither family parses is returned unchanged, and so is a mapped address that failed
  // to print.
  return text;
}

AppResult<std::optional<std::string>> check_ip_ban(Database& db, std::string_view address) {
  // Bans are stored under the canonical text, so the lookup must use it too.
  const std::string ip = canonical_ip(address);
  IpBanCache& cache = db.ip_ban_cache();
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<std::string>> {
    // Ended bans are purged here, lazily; a failed purge still lets the
    // lookup answer. Every new connection the cache cannot answer comes
    // through here: the purge is a write, so it runs only when there is
    // something to purge, or each connection would wait out the busy
    // time-out (holding a store thread) whenever another process holds the
    // write lock.
    //
    // Whether any ban ended (and the earliest end, for the cache) and this
    // address's ban come from one statement: each statement on its own
    // takes SQLite's read lock and gives it back (two fcntl calls).
    const std::string now = now_time_text();
    // The cache's generation is read before the query and passed to fill along with the answer the
    // query gives.
    const std::uint64_t generation = cache.generation();
    {
      // The subquery e always yields one row (MIN over no rows is NULL), and the LEFT JOIN keeps
      // it when the address has no ban. Column 2 tells "no ban" apart from a ban whose reason is
      // NULL. The comparison is on text, so it relies on every stored end having the same format
      // as now_time_text.
      auto both = connection.prepare(
          "SELECT e.earliest < ?, e.earliest, b.ip IS NOT NULL, b.reason "
          "FROM (SELECT MIN(banned_until) AS earliest FROM ip_bans) e LEFT JOIN ip_bans b ON b.ip = ?");
      if (both) {
        both->bind(now, ip);
        auto row = both->step();
        // The answer is final here only when no ban has ended. Otherwise the code falls through to
        // the purge, as it also does when the combined statement fails to prepare or step.
        if (row && *row && !both->get_bool(0)) {
          std::optional<std::string> reason;
          // A ban row with a NULL reason still gives a reason, read as text.
          if (both->get_bool(2)) reason = both->get_text(3);
          cache.fill(generation, ip, reason, both->get_optional_text(1));
          return reason;
        }
      }
    }
    (void)connection.execute("DELETE FROM ip_bans WHERE banned_until < ?", now);
    // The lookup runs again after the purge so that an ended ban of this address is not reported.
    // This path does not fill the cache.
    auto stmt = connection.prepare("SELECT reason FROM ip_bans WHERE ip = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(ip);
    return stmt->fetch_optional([](const Statement& row) { return row.get_text(0); });
  });
}

std::optional<std::optional<std::string>> cached_ip_ban(Database& db, std::string_view address) {
  // The cache is keyed by canonical text, like the table, and is given the current time text. An
  // outer nullopt means the cache cannot answer.
  return db.ip_ban_cache().find(canonical_ip(address), now_time_text());
}

AppResult<std::vector<BannedIp>> get_banned_ips(Database& db) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<BannedIp>> {
    auto stmt = connection.prepare(
        "SELECT ip, reason, banned_until FROM ip_bans WHERE banned_until > ? ORDER BY banned_at DESC");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(now_time_text());
    return stmt->fetch_all([](const Statement& row) -> AppResult<BannedIp> {
      // A stored end that cannot be read as a time becomes this row's error.
      auto until = row.get_time(2);
      if (!until) return Err(std::move(until).error());
      return BannedIp{row.get_text(0), row.get_optional_text(1), *until};
    });
  });
}

AppResult<void> ban_ip(Database& db, std::string_view address, std::string_view reason, std::int64_t minutes) {
  // One clock reading is both banned_at and the start of the end, so the two agree exactly.
  const DateTime now = DateTime::now();
  auto done =
      run_statement(db, "INSERT OR REPLACE INTO ip_bans (ip, reason, banned_at, banned_until) VALUES (?, ?, ?, ?)",
                    canonical_ip(address), reason, time_text(now), time_text(end_after_minutes(now, minutes)));
  if (!done) return Err(std::move(done).error());
  return {};
}

AppResult<void> unban_ip(Database& db, std::string_view address) {
  auto done = run_statement(db, "DELETE FROM ip_bans WHERE ip = ?", canonical_ip(address));
  if (!done) return Err(std::move(done).error());
  return {};
}

AppResult<void> ban_user(Database& db, std::int64_t user_id, std::optional<std::uint32_t> days) {
  auto banned = db.with_connection([&](Connection& connection) -> AppResult<void> {
    // The existence check comes first, so an unknown id fails with "User not found" and the UPDATE
    // never runs against a missing row.
    auto stmt = connection.prepare("SELECT id FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    auto found = stmt->fetch_optional([](const Statement& row) { return row.get_int64(0); });
    if (!found) return Err(std::move(found).error());
    if (!*found) return Err(AppError::database("User not found"));

    std::string until =
        days ? time_text(end_after_seconds(DateTime::now(), std::int64_t{*days} * 86'400)) : std::string(kPermanentBan);
    auto written = connection.execute("UPDATE users SET banned_until = ? WHERE id = ?", until, user_id);
    if (!written) return Err(std::move(written).error());
    // The steps run in order and stop at the first failure. Memberships are deleted here, and
    // unban_user restores only the default group.
    auto groups = connection.execute("DELETE FROM group_memberships WHERE user_id = ?", user_id);
    if (!groups) return Err(std::move(groups).error());
    auto voice = connection.execute("DELETE FROM voice_sessions WHERE user_id = ?", user_id);
    if (!voice) return Err(std::move(voice).error());
    return {};
  });
  // Also after a failure part-way: the memberships may be gone already.
  invalidate_permission_cache(db, user_id);
  invalidate_user_access(db, user_id);
  return banned;
}

AppResult<bool> is_user_banned(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<bool> {
    auto stmt = connection.prepare("SELECT banned_until FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    auto value = stmt->fetch_optional([](const Statement& row) { return row.get_optional_text(0); });
    if (!value) return Err(std::move(value).error());
    // A missing user or a NULL banned_until means not banned. Otherwise is_banned judges the
    // stored text against now.
    return *value && is_banned(**value, DateTime::now());
  });
}

AppResult<void> unban_user(Database& db, std::int64_t user_id) {
  auto done = run_statement(db, "UPDATE users SET banned_until = NULL WHERE id = ?", user_id);
  // The entry is dropped whether or not the UPDATE succeeded.
  invalidate_user_access(db, user_id);
  if (!done) return Err(std::move(done).error());
  // The default group is added back only after the ban was cleared.
  return add_user_to_default_group(db, user_id);
}

AppResult<void> set_user_timeout(Database& db, std::int64_t user_id, const DateTime& until) {
  // An end past kLatestEnd is stored and logged as kLatestEnd.
  const DateTime end = until < kLatestEnd ? until : kLatestEnd;
  auto changed = run_statement(db, "UPDATE users SET timeout_until = ? WHERE id = ?", time_text(end), user_id);
  if (!changed) return Err(std::move(changed).error());
  // The UPDATE matches by id, so zero changed rows means there is no such user.
  if (*changed == 0) return Err(AppError::database("No user found with id=" + std::to_string(user_id)));
  QM_INFO(log::kDb, "Timeout set until {}", log_time(end));
  return {};
}

AppResult<void> clear_user_timeout(Database& db, std::int64_t user_id) {
  auto done = run_statement(db, "UPDATE users SET timeout_until = NULL WHERE id = ?", user_id);
  if (!done) return Err(std::move(done).error());
  QM_INFO(log::kDb, "Timeout removed");
  return {};
}

AppResult<bool> is_timed_out(Database& db, std::int64_t user_id) {
  // The outer optional says whether the row exists; the inner one says whether timeout_until is
  // non-NULL.
  auto stored = db.with_connection([&](Connection& connection) -> AppResult<std::optional<std::optional<std::string>>> {
    auto stmt = connection.prepare("SELECT timeout_until FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    return stmt->fetch_optional([](const Statement& row) { return row.get_optional_text(0); });
  });
  if (!stored) return Err(std::move(stored).error());
  // No user row, or a NULL end, means not timed out.
  if (!*stored || !**stored) return false;
  const std::string& text = ***stored;
  auto end = parse_rfc3339(text);
  if (!end) {
    QM_WARN(log::kDb, "Failed to parse timeout_until '{}': not an RFC 3339 date-time", text);
    // An end that cannot be parsed only logs a warning and lets the user chat.
    return false;
  }
  // The comparison is strict: the time-out is over at the stored instant itself.
  return DateTime::now() < *end;
}

AppResult<void> set_slow_mode(Database& db, std::int64_t channel_id, std::uint32_t delay_seconds) {
  auto done = run_statement(db, "UPDATE channels SET slow_mode_delay = ? WHERE id = ?", delay_seconds, channel_id);
  // The hot value is forgotten even when the UPDATE failed, so the next read goes back to the
  // channels row.
  db.hot_values().forget_slow_mode(channel_id);
  if (!done) return Err(std::move(done).error());
  QM_INFO(log::kDb, "Slow mode set to {} seconds for channel {}", delay_seconds, channel_id);
  return {};
}

AppResult<std::uint32_t> get_slow_mode(Database& db, std::int64_t channel_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::uint32_t> {
    auto stmt = connection.prepare("SELECT slow_mode_delay FROM channels WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(channel_id);
    // NULL, and values that do not fit uint32 (such as -5 or 5000000000), read as "no delay".
    auto delay = stmt->fetch_optional([](const Statement& row) -> std::optional<std::uint32_t> {
      if (row.is_null(0)) return std::nullopt;
      std::int64_t value = row.get_int64(0);
      if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return static_cast<std::uint32_t>(value);
    });
    if (!delay) return Err(std::move(delay).error());
    // delay is optional<optional<uint32_t>>. value_or(nullopt) folds a missing row into the inner
    // nullopt, and the last value_or turns every such case into 0.
    return delay->value_or(std::nullopt).value_or(0);
  });
}

}  // namespace qm::db
