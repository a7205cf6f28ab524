#pragma once

// The state every HTTP API request shares, built once at start-up.

#include <cstdint>
#include <memory>
#include <string>

#include "http/download_throttle.hpp"
#include "http/drive_listings.hpp"
#include "http/gate.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/rate_limiter.hpp"
#include "session/app_state.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::http {

// Incoming webhooks per caller address: one every 2 s, bursts of 30.
using WebhookLimiter = runtime::KeyedRateLimiter<std::string>;

struct HttpState {
  std::shared_ptr<db::Database> db;
  std::string storage_dir;  // attachments and thumbnails, as configured
  std::string avatars_dir;  // "avatars" beside the database file
  std::string jwt_secret;   // the session-signing secret
  // Many downloads read it at once; a change of the setting writes it.
  runtime::AsyncRwLock download_throttle_lock;
  DownloadThrottle download_throttle;
  // The same objects as the WebSocket side's, not copies.
  std::shared_ptr<session::ChannelBroadcasts> channel_broadcasts;
  std::shared_ptr<session::ServerBroadcast> broadcast_tx;
  std::shared_ptr<const rich::RichContentRegexes> rich_content_regexes;
  std::shared_ptr<WebhookLimiter> webhook_limiter;  // keyed by the peer's IP address
  // Webhook token checks running at once (each is one Argon2id run per
  // stored webhook on the store's hashing pool): one fewer than that pool's
  // threads, so that a flood of bad tokens leaves a thread to log-ins.
  std::shared_ptr<runtime::AsyncSemaphore> webhook_token_checks;
  // The guarded client and threads of link previews, shared with chat.
  std::shared_ptr<session::OutgoingRequests> outgoing;
  std::shared_ptr<DecodedTokens> decoded_tokens;     // session tokens already checked
  AdmittedTokens admitted_tokens;                    // each I/O thread's passes
  DriveListings drive_listings;  // reads of one folder shared by listings asked for at once
  // File writes and image work, away from the threads that serve the network;
  // the process's pool, which outlives every request.
  runtime::BlockingPool* blocking_pool = nullptr;
};

runtime::RateQuota webhook_quota();

// How many webhook token checks may run at once beside `hashing_threads`.
std::size_t webhook_check_slots(std::size_t hashing_threads);

// Session tokens kept decoded: a few megabytes at most.
inline constexpr std::size_t kDecodedTokenCapacity = 8192;

// The state for the API router: further references to the WebSocket side's
// database, broadcasts and link-preview patterns, a copy of its secret, a
// new webhook limiter, a throttle at `download_limit_kbps` and the blocking
// pool.
std::shared_ptr<HttpState> create_http_state(const session::AppState& app, std::string storage_dir,
                                             std::string avatars_dir, std::uint32_t download_limit_kbps,
                                             runtime::BlockingPool& blocking_pool);

}  // namespace qm::http
