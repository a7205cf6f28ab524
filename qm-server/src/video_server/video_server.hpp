#pragma once

// The video relay's shared state: each user's video token and registered UDP
// address, the running streams, who watches which quality layer of whom, and
// when a key-frame request last reached each streamer. The relay loop and the
// WebSocket request handling use it at once; every operation here is
// thread-safe, holds one map entry at a time and never waits.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "db/permissions.hpp"
#include "runtime/clock.hpp"
#include "runtime/sharded_map.hpp"
#include "video_server/sharded_sender.hpp"
#include "video_server/udp_address.hpp"

namespace qm::db {
class Database;
}

namespace qm::video {

// The layers a stream start announces, a stream removal clears and stream
// audio goes to. A subscription may name any 8-bit layer.
inline constexpr std::array<std::uint8_t, 3> kStreamLayers = {0, 2, 4};
// Sets one user may be in at once; further subscriptions are dropped.
inline constexpr std::size_t kMaxSubscriptionsPerUser = 64;
// Empty sets a user's unsubscriptions may leave behind; beyond this the oldest
// is removed, so leaving and joining cannot grow the map without bound.
inline constexpr std::size_t kMaxEmptiedSetsPerUser = 64;
// Key-frame requests reach one streamer at most once per window.
inline constexpr std::chrono::milliseconds kKeyframeWindow{500};

struct ActiveStream {
  std::int64_t channel_id = 0;
  bool is_screen = false;  // a screen share; false for a camera
  runtime::Instant started_at;
};

struct SubscriptionKey {
  std::int64_t streamer_id = 0;
  std::uint8_t quality = 0;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
};
struct SubscriptionKeyHash {
  std::size_t operator()(const SubscriptionKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.streamer_id) * 0x9e3779b97f4a7c15ULL ^
                                      key.quality);
  }
};

// Whether the user holds the permission on the channel; a failed check
// answers false. The relay asks it away from the forwarding path.
using PermissionCheck =
    std::function<boost::asio::awaitable<bool>(std::int64_t user_id, db::Permission permission, std::int64_t channel_id)>;
// Takes one finished event line of the relay.
using LogSink = std::function<void(std::string line)>;

struct VideoServerOptions {
  PermissionCheck check_permission;  // required
  LogSink log_sink;                  // empty: info lines on the target qm_server::video_server
  runtime::Clock clock = runtime::steady_clock();
  // Threads that share the sends of a large batch, the relay's own included.
  std::size_t send_threads = default_send_threads(std::thread::hardware_concurrency());
};

enum class SubscribeOutcome { Added, AlreadySubscribed, LimitReached };

class VideoServer {
 public:
  // `socket` is the bound video socket; `db` serves the names of log lines.
  VideoServer(boost::asio::ip::udp::socket socket, std::shared_ptr<db::Database> db, VideoServerOptions options);
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  std::uint16_t port() const { return port_; }

  // ---- for the WebSocket request handling --------------------------------

  // Starts or replaces the user's stream, started now. Tells nobody.
  void register_stream(std::int64_t user_id, std::int64_t channel_id, bool is_screen);
  // Ends the user's stream and drops its subscriber sets of layers 0, 2 and 4
  // (other layers stay). Tells nobody: subscribers just get no more fragments.
  void remove_stream(std::int64_t user_id);
  // A new video token for the user, replacing the old one; a registered
  // address stays registered.
  std::string issue_video_token(std::int64_t user_id);
  // Forgets the user's address, token and stream, takes the user out of
  // every subscriber set, and removes every set left empty (also one that
  // was empty before), telling its streamer the layer is no longer watched.
  void disconnect_video_user(std::int64_t user_id);

  std::optional<ActiveStream> stream_of(std::int64_t user_id) const;
  // The streams of one channel, by streamer id, in no particular order.
  std::vector<std::pair<std::int64_t, ActiveStream>> streams_in_channel(std::int64_t channel_id) const;
  std::size_t active_stream_count() const { return streams_.size(); }

  // ---- for the relay loop ------------------------------------------------

  // Tells the streamer, at its registered address, whether the layer has a
  // subscriber. Nothing without an address; a failed send is given up.
  void send_demand_update(std::int64_t streamer_id, std::uint8_t quality);
  // The user's display name, else user name, else "ID <id>", from the store.
  boost::asio::awaitable<std::string> resolve_log_name(std::int64_t user_id);
  boost::asio::awaitable<bool> check_permission(std::int64_t user_id, db::Permission permission,
                                                std::int64_t channel_id) const;
  void write_log_line(std::string line) const;
  // Whether the log sink takes the relay's info lines; when not, the names
  // are not even looked up.
  bool logs_events() const;

  // The user's current token equals `token` (compared in constant time).
  bool token_matches(std::int64_t user_id, std::string_view token) const;
  // The user's registered address equals `from`.
  bool sent_by(std::int64_t user_id, const UdpAddress& from) const;
  void register_address(std::int64_t user_id, const UdpAddress& address);
  std::optional<UdpAddress> address_of(std::int64_t user_id) const;

  // Replaces `out` with the set's subscribers (cleared without a set).
  void copy_subscribers(const SubscriptionKey& key, std::vector<std::int64_t>& out) const;
  // Replaces `out` with the subscribers of layers 0, 2 and 4, each once.
  void copy_stream_audience(std::int64_t streamer_id, std::vector<std::int64_t>& out) const;
  // Adds the subscriber to the set (made on demand), within the user's limit.
  SubscribeOutcome subscribe(std::int64_t subscriber_id, const SubscriptionKey& key);
  // Takes the subscriber out of an existing set; the set stays, even empty.
  void unsubscribe(std::int64_t subscriber_id, const SubscriptionKey& key);
  std::size_t subscriber_count(const SubscriptionKey& key) const;

  // True, recording now, when no request for the streamer passed within the
  // window; otherwise nothing is recorded. Times past the window are pruned
  // now and then. Relay loop only.
  bool take_keyframe_turn(std::int64_t streamer_id);

  int native_socket() const { return fd_; }
  std::size_t send_threads() const { return options_.send_threads; }
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  struct SubscriberSlots {
    std::size_t in_use = 0;
    std::deque<SubscriptionKey> emptied;  // oldest first
  };

  // Hands back slots of subscribers whose set is gone.
  void release_slots(const std::vector<std::int64_t>& subscribers);

  boost::asio::ip::udp::socket socket_;
  const int fd_;
  const std::uint16_t port_;
  std::shared_ptr<db::Database> db_;
  VideoServerOptions options_;

  runtime::ShardedMap<std::int64_t, UdpAddress> user_addrs_;
  runtime::ShardedMap<std::int64_t, std::string> tokens_;
  runtime::ShardedMap<std::int64_t, ActiveStream> streams_;
  // Small flat sets: a linear search beats hashing at the sizes a stream has.
  runtime::ShardedMap<SubscriptionKey, std::vector<std::int64_t>, SubscriptionKeyHash> subscriptions_;
  runtime::ShardedMap<std::int64_t, runtime::Instant> keyframe_requests_;
  runtime::ShardedMap<std::int64_t, SubscriberSlots> subscriber_slots_;
  runtime::Instant last_keyframe_prune_{};
};

}  // namespace qm::video
