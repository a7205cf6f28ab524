#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "base/datetime.hpp"

namespace qm::db {

// Bans of client addresses and accounts, chat time-outs and slow mode. The
// callers decide who may ban whom; nothing here checks rights.

// The latest end a ban or time-out is given, 9999-12-31T23:59:59Z: a longer
// one is stored as this, so that no end overflows or sorts wrongly as text.
inline constexpr DateTime kLatestEnd{253402300799, 0};

// `start` moved on by `seconds`, a negative count taken as zero and the sum
// capped at kLatestEnd.
DateTime end_after_seconds(const DateTime& start, std::int64_t seconds);
// The same for minutes, as the time-out request gives them.
DateTime end_after_minutes(const DateTime& start, std::int64_t minutes);

// The one text an address is stored and compared as: how it prints after
// parsing (an IPv4-mapped IPv6 address as plain IPv4). Text that is no
// address is kept as given.
std::string canonical_ip(std::string_view address);

inline constexpr std::string_view kPermanentBan = "permanent";

struct BannedIp {
  std::string ip;
  std::optional<std::string> reason;
  DateTime banned_until;
  friend bool operator==(const BannedIp&, const BannedIp&) = default;
};

// Drops ended bans (of any address), then gives the reason of a running ban
// of `address`, or none. A row without a reason reads as the empty text.
AppResult<std::optional<std::string>> check_ip_ban(Database& db, std::string_view address);
// check_ip_ban's answer from memory, without a statement, when the answers
// kept since ip_bans last changed can give it (db/ip_ban_cache.hpp); nullopt
// when only check_ip_ban can.
std::optional<std::optional<std::string>> cached_ip_ban(Database& db, std::string_view address);
// Bans still running, newest first.
AppResult<std::vector<BannedIp>> get_banned_ips(Database& db);
// Bans the address from now for `minutes` (negative: zero), replacing any
// earlier ban of it.
AppResult<void> ban_ip(Database& db, std::string_view address, std::string_view reason, std::int64_t minutes);
AppResult<void> unban_ip(Database& db, std::string_view address);

// Bans the account for `days` or, without, for good; it loses every group
// and voice session. Database "User not found" for an unknown id.
AppResult<void> ban_user(Database& db, std::int64_t user_id, std::optional<std::uint32_t> days);
AppResult<bool> is_user_banned(ConnectionSource db, std::int64_t user_id);
// Clears the ban and gives the account back the default group (whatever the
// setting use_default_role says); other groups are not restored.
AppResult<void> unban_user(Database& db, std::int64_t user_id);

// Database "No user found with id=<id>" for an unknown id.
AppResult<void> set_user_timeout(Database& db, std::int64_t user_id, const DateTime& until);
AppResult<void> clear_user_timeout(Database& db, std::int64_t user_id);
// Whether the user may not chat now; a stored end that is no time never
// times anyone out.
AppResult<bool> is_timed_out(Database& db, std::int64_t user_id);

// Seconds between two messages of one user in the channel; 0 turns it off.
AppResult<void> set_slow_mode(Database& db, std::int64_t channel_id, std::uint32_t delay_seconds);
// 0 for an unknown channel.
AppResult<std::uint32_t> get_slow_mode(Database& db, std::int64_t channel_id);

}  // namespace qm::db
