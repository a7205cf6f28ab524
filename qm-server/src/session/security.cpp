#include "session/security.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "session/registry.hpp"
#include "session/session_token.hpp"
#include "session/store_calls.hpp"
#include "runtime/spawn.hpp"

namespace qm::session {

namespace asio = boost::asio;

asio::awaitable<void> token_refresh_task(AppState state, std::string username, std::int64_t user_id,
                                         std::int64_t token_version, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);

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

void spawn_token_refresh(asio::any_io_executor executor, const AppState& state, std::string username,
                         std::int64_t user_id, std::int64_t token_version) {
  runtime::spawn_logged(executor,
                        token_refresh_task(clone_app_state(state), std::move(username), user_id, token_version),
                        log::kWs, "token refresh");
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
