/*
 * Builds the shared AppState and the quota its send limiter uses. The link-preview patterns are
 * compiled first because that is the only step that can fail, and a failure returns before any
 * other member is made. Every other shared member is then given a fresh object of its own: empty
 * maps and trackers, two broadcasts, a limiter built from send_rate_quota, and a session counter.
 * storage_dir and process are not set here and keep their defaults.
 */
#include "session/app_state.hpp"

#include <utility>

#include "metrics/metrics_collector.hpp"
#include "rich_content/patterns.hpp"
#include "session/session_ready.hpp"
#include "session/token_refreshes.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::session {

runtime::RateQuota send_rate_quota() { return runtime::RateQuota::per_second(4, 20); }

AppResult<AppState> create_app_state(std::shared_ptr<db::Database> db,
                                     std::shared_ptr<voice::VoiceServer> voice_server,
                                     std::shared_ptr<video::VideoServer> video_server,
                                     std::string jwt_secret,
                                     std::optional<std::string> giphy_api_key,
                                     std::optional<std::string> klipy_api_key, bool trust_proxy) {
  auto regexes = rich::build_rich_content_regexes();
  // The error carries the compiler's message behind a fixed prefix, so the log tells which step of
  // start-up failed.
  if (!regexes) return Err(AppError::other("link-preview patterns: " + regexes.error()));

  AppState state;
  // Made without receivers: a broadcast has receivers only while sessions
  // are subscribed to it.
  state.broadcast_tx = std::make_shared<ServerBroadcast>(make_server_broadcast());
  state.admin_tx = std::make_shared<ServerBroadcast>(make_server_broadcast());
  state.channel_broadcasts = std::make_shared<ChannelBroadcasts>();
  state.user_sessions = std::make_shared<UserSessions>();
  state.db = std::move(db);
  state.voice_server = std::move(voice_server);
  state.video_server = std::move(video_server);
  state.metrics = metrics::create_metrics_collector();
  // The compiled patterns go into one const shared object, so every copy of the state reads the
  // same patterns without compiling or copying them again.
  state.rich_content_regexes =
      std::make_shared<const rich::RichContentRegexes>(std::move(regexes).value());
  state.jwt_secret = std::move(jwt_secret);
  state.giphy_api_key = std::move(giphy_api_key);
  state.klipy_api_key = std::move(klipy_api_key);
  state.trust_proxy = trust_proxy;
  state.failed_logins = std::make_shared<FailedLoginTracker>();
  state.online_users = std::make_shared<OnlineUsers>();
  state.entry_watchers = std::make_shared<runtime::ShardedSet<std::int64_t>>();
  state.user_ips = std::make_shared<UserIps>();
  state.send_rate_limiter =
      std::make_shared<runtime::KeyedRateLimiter<std::int64_t>>(send_rate_quota());
  state.slow_mode_last_sent = std::make_shared<SlowModeTimes>();
  // Starts at 0, so the first log-in gets session id 0 and the next gets 1.
  state.next_session_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.token_refreshes = std::make_shared<TokenRefreshes>();
  state.user_list_text = std::make_shared<UserListText>();
  state.outgoing = make_outgoing_requests();
  // process stays empty, so no request can restart or stop the process until start-up sets it;
  // storage_dir stays "uploads".
  return state;
}

}  // namespace qm::session
