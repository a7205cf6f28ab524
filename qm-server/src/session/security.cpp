#include "session/security.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wake_signal.hpp"
#include "session/registry.hpp"
#include "session/session_token.hpp"
#include "session/store_calls.hpp"
#include "session/token_refreshes.hpp"

namespace qm::session {

namespace asio = boost::asio;

namespace {

// One refresh that has come due: at most one push to the user's sessions.
asio::awaitable<void> push_token_refresh(AppState state, std::string username, std::int64_t user_id,
                                         std::int64_t token_version) {
  if (!state.user_sessions->contains(user_id)) co_return;
  auto stored = co_await store::get_token_version(state, user_id);
  if (!stored || *stored != token_version) co_return;

  auto token = create_session_token(state.jwt_secret, user_id, username, token_version);
  if (!token) {
    QM_ERROR(log::kWs, "Token refresh failed: {}", token.error().display());
    co_return;
  }
  ws::OutgoingMessage refreshed = ws::share_message(ServerMessage(ServerMessage::TokenRefreshed{std::move(*token)}));
  co_await send_to_user(state, user_id, std::move(refreshed));
  QM_INFO(log::kWs, "Pushed token refresh to a session");
}

// Serves the schedule until it is empty: one timer for every pending
// refresh of the process. Each refresh that comes due runs as a short task
// of its own, so a session slow to take its push holds up no other.
asio::awaitable<void> serve_token_refreshes(AppState state, std::shared_ptr<runtime::WakeSignal> signal) {
  auto executor = co_await asio::this_coro::executor;
  TokenRefreshes& schedule = *state.token_refreshes;
  for (;;) {
    signal->reset();
    TokenRefreshes::Taken taken = schedule.take_due(std::chrono::steady_clock::now());
    for (TokenRefreshes::Entry& entry : taken.due) {
      runtime::spawn_logged(executor,
                            push_token_refresh(state, std::move(entry.username), entry.user_id, entry.token_version),
                            log::kWs, "token refresh");
    }
    if (!taken.next) co_return;
    co_await signal->wait_until(*taken.next);
  }
}

}  // namespace

asio::awaitable<void> token_refresh_task(AppState state, std::string username, std::int64_t user_id,
                                         std::int64_t token_version, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_await push_token_refresh(std::move(state), std::move(username), user_id, token_version);
}

void spawn_token_refresh(asio::any_io_executor executor, const AppState& state, std::string username,
                         std::int64_t user_id, std::int64_t token_version, std::chrono::milliseconds delay) {
  TokenRefreshes::Entry entry{user_id, std::move(username), token_version, std::chrono::steady_clock::now() + delay};
  if (!state.token_refreshes->add(std::move(entry))) return;
  auto signal = runtime::WakeSignal::create(executor);
  state.token_refreshes->attach(signal);
  runtime::spawn_logged(executor, serve_token_refreshes(clone_app_state(state), std::move(signal)), log::kWs,
                        "token refreshes");
}

asio::awaitable<bool> record_failed_login(AppState& state, std::string address) {
  if (!state.failed_logins->record(address)) co_return false;

  auto stored = co_await store::ban_ip(state, address, kLoginBanReason, kLoginBanMinutes);
  if (!stored) {
    // Telling the client it is banned when it is not would be a lie, and the
    // administrators would be alerted about a ban that does not exist.
    QM_ERROR(log::kWs, "Failed to ban IP {} after too many failed login attempts: {}", address,
             stored.error().display());
    co_return false;
  }
  QM_WARN(log::kWs, "IP {} banned for 15m: too many failed login attempts", address);
  publish(*state.admin_tx, ServerMessage(ServerMessage::SecurityAlert{
                               fmt::format("IP {} banned for 15m (Brute Force)", address), "warning"}));
  co_return true;
}

std::string connection_refused_text(const std::string& reason) {
  return fmt::format("Connection refused: {} (temporary — try again in a few minutes)", reason);
}

}  // namespace qm::session
