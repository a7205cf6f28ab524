#include "session/store_calls.hpp"

#include "runtime/blocking_pool.hpp"
#include "db/time_text.hpp"
#include "db/user_lookup.hpp"
#include "base/datetime.hpp"

// The moderation, direct-message and account-version queries are written
// alongside this layer; until their headers are in the tree the few
// statements this layer needs are run here.
#if __has_include("db/moderation.hpp")
#include "db/moderation.hpp"
#define QM_WS_HAVE_MODERATION 1
#endif
#if __has_include("db/dm_state.hpp")
#include "db/dm_state.hpp"
#define QM_WS_HAVE_DM_STATE 1
#endif

namespace qm::session::store {

namespace {

// Runs f(Database&) on the store's threads. The job is named before the
// co_await: g++ 12 destroys a lambda written inside a co_await twice.
template <class F>
auto on_store(const AppState& state, F f) -> Task<std::invoke_result_t<F&, db::Database&>> {
  std::shared_ptr<db::Database> database = state.db;
  auto job = [database, f = std::move(f)]() mutable { return f(*database); };
  co_return co_await runtime::run_blocking(database->blocking_pool(), std::move(job));
}

#ifndef QM_WS_HAVE_MODERATION
AppResult<std::optional<std::string>> check_ip_ban_now(db::Database& database, const std::string& address) {
  return database.with_connection([&](db::Connection& c) -> AppResult<std::optional<std::string>> {
    auto now = db::now_time_text();
    if (auto purge = c.execute("DELETE FROM ip_bans WHERE banned_until < ?", now); !purge)
      return Err(std::move(purge).error());
    auto stmt = c.prepare("SELECT reason FROM ip_bans WHERE ip = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(address);
    auto row = stmt->fetch_optional(
        [](const db::Statement& r) { return r.get_optional_text(0).value_or(std::string()); });
    if (!row) return Err(std::move(row).error());
    return *row;
  });
}

AppResult<void> ban_ip_now(db::Database& database, const std::string& address, const std::string& reason,
                           std::int64_t minutes) {
  return database.with_connection([&](db::Connection& c) -> AppResult<void> {
    DateTime now = DateTime::now();
    DateTime until = now.plus_seconds(minutes * 60);
    auto done = c.execute(
        "INSERT OR REPLACE INTO ip_bans (ip, reason, banned_at, banned_until) VALUES (?, ?, ?, ?)", address,
        reason, db::time_text(now), db::time_text(until));
    if (!done) return Err(std::move(done).error());
    return {};
  });
}
#endif

}  // namespace

Task<AppResult<std::optional<std::string>>> check_ip_ban(const AppState& state, std::string address) {
  auto job = [address = std::move(address)](db::Database& d) {
#ifdef QM_WS_HAVE_MODERATION
    return db::check_ip_ban(d, address);
#else
    return check_ip_ban_now(d, address);
#endif
  };
  co_return co_await on_store(state, std::move(job));
}

Task<AppResult<void>> ban_ip(const AppState& state, std::string address, std::string reason,
                             std::int64_t minutes) {
  auto job = [address = std::move(address), reason = std::move(reason), minutes](db::Database& d) {
#ifdef QM_WS_HAVE_MODERATION
    return db::ban_ip(d, address, reason, minutes);
#else
    return ban_ip_now(d, address, reason, minutes);
#endif
  };
  co_return co_await on_store(state, std::move(job));
}

Task<AppResult<std::int64_t>> get_token_version(const AppState& state, std::int64_t user_id) {
  auto job = [user_id](db::Database& d) {
    return d.with_connection([&](db::Connection& c) -> AppResult<std::int64_t> {
      auto stmt = c.prepare("SELECT token_version FROM users WHERE id = ?");
      if (!stmt) return Err(std::move(stmt).error());
      stmt->bind(user_id);
      auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_optional_int64(0); });
      if (!row) return Err(std::move(row).error());
      if (!*row) return std::int64_t{0};
      if (!**row) return Err(AppError::database("token_version is not an integer"));
      return ***row;
    });
  };
  co_return co_await on_store(state, std::move(job));
}

Task<AppResult<std::optional<UserInfo>>> get_user_by_id(const AppState& state, std::int64_t user_id) {
  auto job = [user_id](db::Database& d) { return db::get_user_by_id(d, user_id); };
  co_return co_await on_store(state, std::move(job));
}

Task<AppResult<std::vector<std::int64_t>>> get_recent_dm_partners(const AppState& state,
                                                                  std::int64_t user_id) {
#ifdef QM_WS_HAVE_DM_STATE
  auto job = [user_id](db::Database& d) { return db::get_recent_dm_partners(d, user_id); };
  co_return co_await on_store(state, std::move(job));
#else
  co_return Err(AppError::database("direct-message partners are not available"));
#endif
}

}  // namespace qm::session::store
