/*
 * Keeps the video relay's shared state in keyed maps: active streams, each user's token and
 * address, subscription sets keyed by streamer and quality, per-subscriber slot counts, and
 * key-frame request times. The relay loop and the control paths read and update these maps one
 * entry at a time. A subscription first reserves one of the subscriber's slots and then adds the
 * membership, and every path that removes a membership gives a slot back, so the slot counts bound
 * the memberships. When a set empties on disconnect, the streamer is sent a demand update straight
 * on the socket.
 */
#include "video_server/video_server.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "db/run.hpp"
#include "db/user_lookup.hpp"
#include "logging/log.hpp"
#include "media/video_datagram.hpp"

namespace qm::video {

namespace {

// Prunes key-frame times at most this often.
constexpr std::chrono::seconds kKeyframePruneInterval{1};

// Swaps the last element into the found place and pops it, so the order inside a set is not kept:
// erasing 4 from {4, 7, 9} leaves {9, 7}. Returns false when the user is not in the set.
bool erase_member(std::vector<std::int64_t>& set, std::int64_t user_id) {
  auto it = std::find(set.begin(), set.end(), user_id);
  if (it == set.end()) return false;
  *it = set.back();
  set.pop_back();
  return true;
}

}  // namespace

// The socket's native handle is kept in fd_ for the direct sendto of send_demand_update.
VideoServer::VideoServer(boost::asio::ip::udp::socket socket, std::shared_ptr<db::Database> db,
                         VideoServerOptions options)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      port_(socket_.local_endpoint().port()),
      db_(std::move(db)),
      options_(std::move(options)) {}

void VideoServer::register_stream(std::int64_t user_id, std::int64_t channel_id, bool is_screen) {
  // A user's new stream replaces any earlier one and restarts its time from the clock.
  streams_.insert_or_assign(user_id, ActiveStream{channel_id, is_screen, options_.clock()});
}

void VideoServer::remove_stream(std::int64_t user_id) {
  // Layers first: whoever sees the stream gone sees its layers gone too.
  for (std::uint8_t quality : kStreamLayers) {
    // remove hands back the set that was there, and each of its subscribers gets one slot back.
    if (auto subscribers = subscriptions_.remove({user_id, quality})) release_slots(*subscribers);
  }
  streams_.remove(user_id);
}

std::string VideoServer::issue_video_token(std::int64_t user_id) {
  // Boost's generator reads the system's secure random source.
  std::string token = boost::uuids::to_string(boost::uuids::random_generator()());
  // A new token replaces the old one, so only the latest token matches in token_matches.
  tokens_.insert_or_assign(user_id, token);
  return token;
}

void VideoServer::disconnect_video_user(std::int64_t user_id) {
  user_addrs_.remove(user_id);
  tokens_.remove(user_id);
  streams_.remove(user_id);
  std::vector<SubscriptionKey> emptied;
  subscriptions_.update_each([&](const SubscriptionKey& key, std::vector<std::int64_t>& set) {
    erase_member(set, user_id);
    if (set.empty()) emptied.push_back(key);
  });
  // The user's slot record is dropped whole, because every membership of theirs was erased just
  // above.
  subscriber_slots_.remove(user_id);
  for (const SubscriptionKey& key : emptied) {
    // A subscriber the relay added meanwhile keeps the set.
    subscriptions_.remove_if(key, [](const std::vector<std::int64_t>& set) { return set.empty(); });
    // The update reads the set's count when it is sent, so a set refilled meanwhile is reported as
    // active.
    send_demand_update(key.streamer_id, key.quality);
  }
}

std::optional<ActiveStream> VideoServer::stream_of(std::int64_t user_id) const { return streams_.get(user_id); }

std::vector<std::pair<std::int64_t, ActiveStream>> VideoServer::streams_in_channel(std::int64_t channel_id) const {
  std::vector<std::pair<std::int64_t, ActiveStream>> out;
  streams_.for_each([&](std::int64_t user_id, const ActiveStream& stream) {
    if (stream.channel_id == channel_id) out.emplace_back(user_id, stream);
  });
  return out;
}

void VideoServer::send_demand_update(std::int64_t streamer_id, std::uint8_t quality) {
  // Demand is judged from the count at send time, not from what the caller saw.
  const bool active = subscriber_count({streamer_id, quality}) > 0;
  const std::optional<UdpAddress> address = address_of(streamer_id);
  // A streamer with no registered address is sent nothing.
  if (!address) return;
  const std::vector<std::uint8_t> datagram =
      encode_video_datagram(static_cast<std::uint8_t>(PacketKind::DemandUpdate), streamer_id,
                            VideoData::DemandUpdate{quality, active});
  // A lost update is given up: the next change sends a fresh one.
  (void)::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, address->data(),
                 address->size());
}

boost::asio::awaitable<std::string> VideoServer::resolve_log_name(std::int64_t user_id) {
  auto lookup = [user_id](db::Database& db) { return db::get_display_name(db, user_id); };
  try {
    co_return co_await db::run(db_, std::move(lookup));
  } catch (const std::exception&) {
    // The store's threads are gone (shut-down): the line still gets a name.
  }
  // A failed lookup still gives the line a name, for example "ID 42" for user 42.
  co_return "ID " + std::to_string(user_id);
}

boost::asio::awaitable<bool> VideoServer::check_permission(std::int64_t user_id, db::Permission permission,
                                                           std::int64_t channel_id) const {
  co_return co_await options_.check_permission(user_id, permission, channel_id);
}

void VideoServer::write_log_line(std::string line) const {
  if (options_.log_sink) {
    options_.log_sink(std::move(line));
  } else {
    QM_INFO(log::kVideo, "{}", line);
  }
}

bool VideoServer::logs_events() const {
  // Callers can use this to skip building a line, and its name lookups, when nothing would receive
  // it.
  return options_.log_sink || log::enabled(log::Level::Info, log::kVideo);
}

bool VideoServer::token_matches(std::int64_t user_id, std::string_view token) const {
  bool equal = false;
  tokens_.read(user_id, [&](const std::string& current) {
    // The lengths are compared first because CRYPTO_memcmp compares a fixed count of bytes; an
    // unknown user never matches.
    equal = current.size() == token.size() && CRYPTO_memcmp(current.data(), token.data(), token.size()) == 0;
  });
  return equal;
}

bool VideoServer::sent_by(std::int64_t user_id, const UdpAddress& from) const {
  bool same = false;
  // A user with no registered address never matches.
  user_addrs_.read(user_id, [&](const UdpAddress& registered) { same = registered == from; });
  return same;
}

void VideoServer::register_address(std::int64_t user_id, const UdpAddress& address) {
  user_addrs_.insert_or_assign(user_id, address);
}

std::optional<UdpAddress> VideoServer::address_of(std::int64_t user_id) const { return user_addrs_.get(user_id); }

void VideoServer::copy_subscribers(const SubscriptionKey& key, std::vector<std::int64_t>& out) const {
  out.clear();
  // The set is copied under the read, so the caller walks it without holding the shard; reusing
  // `out` keeps its capacity.
  subscriptions_.read(key, [&](const std::vector<std::int64_t>& set) { out.assign(set.begin(), set.end()); });
}

void VideoServer::copy_stream_audience(std::int64_t streamer_id, std::vector<std::int64_t>& out) const {
  out.clear();
  for (std::uint8_t quality : kStreamLayers) {
    subscriptions_.read({streamer_id, quality},
                        [&](const std::vector<std::int64_t>& set) { out.insert(out.end(), set.begin(), set.end()); });
  }
  // A viewer of several layers is counted once: {3, 5} and {5, 8} give {3, 5, 8}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

SubscribeOutcome VideoServer::subscribe(std::int64_t subscriber_id, const SubscriptionKey& key) {
  bool member = false;
  // This early check spares a slot reservation for a membership that already exists.
  subscriptions_.read(key, [&](const std::vector<std::int64_t>& set) {
    member = std::find(set.begin(), set.end(), subscriber_id) != set.end();
  });
  if (member) return SubscribeOutcome::AlreadySubscribed;
  // The slot is taken before the membership and given back after it, so a
  // removal running meanwhile can never leave more memberships than slots.
  const bool reserved = subscriber_slots_.update(subscriber_id, [](SubscriberSlots& slots) {
    // At kMaxSubscriptionsPerUser slots in use the reservation is refused and nothing changes.
    if (slots.in_use >= kMaxSubscriptionsPerUser) return false;
    ++slots.in_use;
    return true;
  });
  if (!reserved) return SubscribeOutcome::LimitReached;
  const bool added = subscriptions_.update(key, [&](std::vector<std::int64_t>& set) {
    if (std::find(set.begin(), set.end(), subscriber_id) != set.end()) return false;
    set.push_back(subscriber_id);
    return true;
  });
  if (added) return SubscribeOutcome::Added;
  // Another call added the same membership between the read and this update, so the reserved slot
  // is returned.
  release_slots({subscriber_id});
  return SubscribeOutcome::AlreadySubscribed;
}

void VideoServer::unsubscribe(std::int64_t subscriber_id, const SubscriptionKey& key) {
  bool removed = false;
  bool left_empty = false;
  subscriptions_.update_existing(key, [&](std::vector<std::int64_t>& set) {
    removed = erase_member(set, subscriber_id);
    left_empty = removed && set.empty();
  });
  // Without a membership to remove, the slot count stays as it is.
  if (!removed) return;
  std::optional<SubscriptionKey> oldest_emptied;
  subscriber_slots_.update_existing(subscriber_id, [&](SubscriberSlots& slots) {
    // The guard keeps the count from going below zero when the slot was already given back, for
    // example by remove_stream.
    if (slots.in_use > 0) --slots.in_use;
    if (!left_empty) return;
    // Emptied sets stay in the map, and each user remembers their emptied keys. Beyond
    // kMaxEmptiedSetsPerUser, the oldest key is evicted and its set is removed.
    slots.emptied.push_back(key);
    if (slots.emptied.size() > kMaxEmptiedSetsPerUser) {
      oldest_emptied = slots.emptied.front();
      slots.emptied.pop_front();
    }
  });
  if (oldest_emptied)
    subscriptions_.remove_if(*oldest_emptied, [](const std::vector<std::int64_t>& set) { return set.empty(); });
}

std::size_t VideoServer::subscriber_count(const SubscriptionKey& key) const {
  std::size_t count = 0;
  subscriptions_.read(key, [&](const std::vector<std::int64_t>& set) { count = set.size(); });
  return count;
}

bool VideoServer::take_keyframe_turn(std::int64_t streamer_id) {
  const runtime::Instant now = options_.clock();
  // Pruning runs at most once per kKeyframePruneInterval, and it drops entries already outside the
  // window, so streamers that stopped asking don't pile up.
  if (now - last_keyframe_prune_ >= kKeyframePruneInterval) {
    last_keyframe_prune_ = now;
    keyframe_requests_.erase_if(
        [&](std::int64_t, const runtime::Instant& last) { return now - last >= kKeyframeWindow; });
  }
  // Within kKeyframeWindow of the last granted request, the turn is refused, and a refused request
  // does not move the window.
  if (auto last = keyframe_requests_.get(streamer_id); last && now - *last < kKeyframeWindow) return false;
  keyframe_requests_.insert_or_assign(streamer_id, now);
  return true;
}

void VideoServer::release_slots(const std::vector<std::int64_t>& subscribers) {
  for (std::int64_t subscriber_id : subscribers) {
    subscriber_slots_.update_existing(subscriber_id, [](SubscriberSlots& slots) {
      // A missing slot record is left missing.
      if (slots.in_use > 0) --slots.in_use;
    });
  }
}

}  // namespace qm::video
