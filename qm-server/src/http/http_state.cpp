/*
 * Builds the HttpState once at start-up. It copies shared pointers from AppState, so the HTTP and
 * WebSocket sides share the database, broadcasts and outgoing client, and it creates a new webhook
 * limiter, a token-check semaphore and a decoded-token cache.
 */
#include "http/http_state.hpp"

#include <algorithm>

#include "db/database.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::http {

runtime::RateQuota webhook_quota() { return runtime::RateQuota::per_minute(30, 30); }

// Hashing threads minus one, but never fewer than one slot: 4 threads give 3 slots, while 1 or 0
// threads give 1.
std::size_t webhook_check_slots(std::size_t hashing_threads) {
  return std::max<std::size_t>(hashing_threads, 2) - 1;
}

std::shared_ptr<HttpState> create_http_state(const session::AppState& app, std::string storage_dir,
                                             std::string avatars_dir, std::uint32_t download_limit_kbps,
                                             runtime::BlockingPool& blocking_pool) {
  auto state = std::make_shared<HttpState>();
  state->db = app.db;
  state->storage_dir = std::move(storage_dir);
  state->avatars_dir = std::move(avatars_dir);
  state->jwt_secret = app.jwt_secret;
  state->download_throttle = create_download_throttle(download_limit_kbps, std::chrono::steady_clock::now());
  state->channel_broadcasts = app.channel_broadcasts;
  state->broadcast_tx = app.broadcast_tx;
  state->rich_content_regexes = app.rich_content_regexes;
  state->webhook_limiter = std::make_shared<WebhookLimiter>(webhook_quota());
  state->webhook_token_checks =
      std::make_shared<runtime::AsyncSemaphore>(webhook_check_slots(app.db->hashing_pool().thread_count()));
  state->outgoing = app.outgoing;
  state->decoded_tokens = std::make_shared<DecodedTokens>(kDecodedTokenCapacity);
  // Only a pointer is kept; the pool belongs to the caller.
  state->blocking_pool = &blocking_pool;
  return state;
}

}  // namespace qm::http
