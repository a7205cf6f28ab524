#pragma once

// The store operations the WebSocket side calls, run on the store's own
// threads so that a session's strand never blocks on SQLite.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.hpp"
#include "protocol/records.hpp"
#include "session/app_state.hpp"

namespace qm::session::store {

template <class T>
using Task = boost::asio::awaitable<T>;

// The reason of a running ban of the address (expired bans are dropped first).
Task<AppResult<std::optional<std::string>>> check_ip_ban(const AppState& state, std::string address);
Task<AppResult<void>> ban_ip(const AppState& state, std::string address, std::string reason,
                             std::int64_t minutes);
// 0 for a user that does not exist.
Task<AppResult<std::int64_t>> get_token_version(const AppState& state, std::int64_t user_id);
Task<AppResult<std::optional<UserInfo>>> get_user_by_id(const AppState& state, std::int64_t user_id);
// At most 20 partners, the latest first.
Task<AppResult<std::vector<std::int64_t>>> get_recent_dm_partners(const AppState& state,
                                                                  std::int64_t user_id);

}  // namespace qm::session::store
