/*
 * Each call wraps one db function in a job, hands it to db::run on the server's database and
 * passes the awaited result back unchanged. check_ip_ban first asks db::cached_ip_ban and goes to
 * the store only when that gives no answer.
 */
#include "session/store_calls.hpp"

#include "db/dm_state.hpp"
#include "db/moderation.hpp"
#include "db/run.hpp"
#include "db/user_lookup.hpp"
#include "db/users.hpp"

namespace qm::session::store {

// Each job is named before the co_await: g++ 12 destroys a lambda written
// inside a co_await expression twice.

Task<AppResult<std::optional<std::string>>> check_ip_ban(const AppState& state, std::string address) {
  // Nearly always answered from memory on this thread, without a trip.
  if (auto known = db::cached_ip_ban(*state.db, address)) co_return std::move(*known);
  // The job holds its own copy of the address, so it refers to nothing in this coroutine's frame.
  auto job = [address = std::move(address)](db::Database& d) { return db::check_ip_ban(d, address); };
  // Reached only when the cache had no answer for the address.
  co_return co_await db::run(state.db, std::move(job));
}

Task<AppResult<void>> ban_ip(const AppState& state, std::string address, std::string reason,
                             std::int64_t minutes) {
  // Reason and address are moved into the job and minutes copied, so the job owns every argument
  // it passes to db::ban_ip.
  auto job = [address = std::move(address), reason = std::move(reason), minutes](db::Database& d) {
    return db::ban_ip(d, address, reason, minutes);
  };
  co_return co_await db::run(state.db, std::move(job));
}

Task<AppResult<std::int64_t>> get_token_version(const AppState& state, std::int64_t user_id) {
  // The lambda captures only the id by value.
  auto job = [user_id](db::Database& d) { return db::get_token_version(d, user_id); };
  co_return co_await db::run(state.db, std::move(job));
}

Task<AppResult<std::optional<UserInfo>>> get_user_by_id(const AppState& state, std::int64_t user_id) {
  auto job = [user_id](db::Database& d) { return db::get_user_by_id(d, user_id); };
  co_return co_await db::run(state.db, std::move(job));
}

Task<AppResult<std::vector<std::int64_t>>> get_recent_dm_partners(const AppState& state,
                                                                  std::int64_t user_id) {
  auto job = [user_id](db::Database& d) { return db::get_recent_dm_partners(d, user_id); };
  co_return co_await db::run(state.db, std::move(job));
}

}  // namespace qm::session::store
