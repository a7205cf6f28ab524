#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/app_error.hpp"
#include "base/result.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/rate_limiter.hpp"
#include "runtime/sharded_map.hpp"
#include "session/failed_logins.hpp"
#include "session/slow_mode_times.hpp"
#include "ws/frames.hpp"
#include "ws/shared_message.hpp"

namespace qm::db {
class Database;
}
namespace qm::metrics {
class MetricsCollector;
}
namespace qm::rich {
struct RichContentRegexes;
}
namespace qm::voice {
class VoiceServer;
}
namespace qm::video {
class VideoServer;
}

namespace qm::session {

class TokenRefreshes;
class UserListText;
struct OutgoingRequests;

// What an administrator's request may do to the process itself. Start-up
// hands these down; each ends the process and never returns.
struct ProcessControl {
  // Flushes the log and replaces the process with the same executable and
  // arguments; when that fails, logs it and exits with status 1.
  std::function<void()> restart;
  // Flushes the log and exits with status 0.
  std::function<void()> stop;
};

// Capacity of every broadcast channel; each keeps the last 128 messages.
inline constexpr std::size_t kBroadcastCapacity = 100;

using ServerBroadcast = runtime::BroadcastSender<ws::SharedServerMessage>;
using ServerBroadcastReceiver = runtime::BroadcastReceiver<ws::SharedServerMessage>;

inline ServerBroadcast make_server_broadcast() {
  return runtime::make_broadcast<ws::SharedServerMessage>(kBroadcastCapacity);
}

// One logged-in session as the registry sees it.
struct SessionHandle {
  std::uint64_t session_id = 0;
  ws::MessageSender sender;
  std::shared_ptr<ws::SessionCloser> closer;  // empty: the session is never closed from outside
};

using ChannelBroadcasts = runtime::ShardedMap<std::int64_t, ServerBroadcast>;
using UserSessions = runtime::ShardedMap<std::int64_t, std::vector<SessionHandle>>;
using OnlineUsers = runtime::ShardedMap<std::int64_t, std::unordered_set<std::int64_t>>;
using UserIps = runtime::ShardedMap<std::int64_t, std::string>;

// The state every connection, session and background task of the WebSocket
// side shares. A copy shares every member except the texts and the flag,
// which it copies.
struct AppState {
  std::shared_ptr<db::Database> db;
  // Chat channel id -> that channel's broadcast, made on first use.
  std::shared_ptr<ChannelBroadcasts> channel_broadcasts;
  // User id -> the user's logged-in sessions, in log-in order.
  std::shared_ptr<UserSessions> user_sessions;
  // Every admitted session subscribes.
  std::shared_ptr<ServerBroadcast> broadcast_tx;
  // Sessions of users with administrator access subscribe at log-in.
  std::shared_ptr<ServerBroadcast> admin_tx;
  std::shared_ptr<voice::VoiceServer> voice_server;
  std::shared_ptr<video::VideoServer> video_server;
  std::shared_ptr<metrics::MetricsCollector> metrics;
  std::shared_ptr<const rich::RichContentRegexes> rich_content_regexes;
  std::string jwt_secret;
  std::optional<std::string> giphy_api_key;
  std::optional<std::string> klipy_api_key;
  bool trust_proxy = false;
  std::shared_ptr<FailedLoginTracker> failed_logins;
  // User id -> the chat channels the user's session subscribed to at log-in.
  std::shared_ptr<OnlineUsers> online_users;
  std::shared_ptr<runtime::ShardedSet<std::int64_t>> entry_watchers;
  // Chat messages per user: 4 per second, bursts of 20.
  std::shared_ptr<runtime::KeyedRateLimiter<std::int64_t>> send_rate_limiter;
  // User id -> address of the user's latest log-in.
  std::shared_ptr<UserIps> user_ips;
  // When a user's last message passed a channel's slow mode.
  std::shared_ptr<SlowModeTimes> slow_mode_last_sent;
  // Session ids: each log-in takes the current value and adds one.
  std::shared_ptr<std::atomic<std::uint64_t>> next_session_id;
  // The pending token refreshes of the users' log-ins.
  std::shared_ptr<TokenRefreshes> token_refreshes;
  // The user list of SessionReady, written ahead between its changes.
  std::shared_ptr<UserListText> user_list_text;
  // Link previews and GIF search: the guarded client, the GIF services'
  // addresses and the threads their requests wait on.
  std::shared_ptr<OutgoingRequests> outgoing;
  // The folder uploads are stored in and served from, as configured.
  std::string storage_dir = "uploads";
  // None: the process cannot be restarted or stopped from a request.
  std::shared_ptr<const ProcessControl> process;
};

runtime::RateQuota send_rate_quota();

// Builds the state with empty maps, new broadcasts without receivers, a new
// metrics collector (start-up puts its own in its place) and the compiled
// link-preview patterns. Fails only if those patterns do not compile, which
// is a defect of the build.
AppResult<AppState> create_app_state(std::shared_ptr<db::Database> db,
                                     std::shared_ptr<voice::VoiceServer> voice_server,
                                     std::shared_ptr<video::VideoServer> video_server,
                                     std::string jwt_secret,
                                     std::optional<std::string> giphy_api_key,
                                     std::optional<std::string> klipy_api_key, bool trust_proxy);

inline AppState clone_app_state(const AppState& state) { return state; }

}  // namespace qm::session
