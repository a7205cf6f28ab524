#pragma once

// Session-token refresh and the address bans that follow repeated failed
// log-ins.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "session/app_state.hpp"

namespace qm::session {

inline constexpr std::chrono::seconds kTokenRefreshDelay{72'000};
inline constexpr std::int64_t kLoginBanMinutes = 15;
inline constexpr const char* kLoginBanReason = "Rate limit exceeded";

// Waits `delay`, then, when the user still has a session and the stored
// token version is still `token_version`, pushes one new token to every
// session of the user. Refreshes once. (Log-ins schedule the same push
// through spawn_token_refresh.)
boost::asio::awaitable<void> token_refresh_task(AppState state, std::string username, std::int64_t user_id,
                                                std::int64_t token_version,
                                                std::chrono::milliseconds delay = kTokenRefreshDelay);

// Schedules the refresh of one log-in: after `delay`, the push that
// token_refresh_task makes. Every pending refresh is an entry of the
// state's one schedule (token_refreshes.hpp), served by one task that runs
// on `executor` while the schedule holds entries; the entries of a user go
// when the user's last session ends.
void spawn_token_refresh(boost::asio::any_io_executor executor, const AppState& state, std::string username,
                         std::int64_t user_id, std::int64_t token_version,
                         std::chrono::milliseconds delay = kTokenRefreshDelay);

// Counts one failed log-in from the address. The failure that completes ten
// within a minute bans the address for 15 minutes, logs it and alerts the
// administrators; the result is true only when that ban was stored.
boost::asio::awaitable<bool> record_failed_login(AppState& state, std::string address);

// The text of the Error a banned address receives before its connection is
// closed.
std::string connection_refused_text(const std::string& reason);

}  // namespace qm::session
