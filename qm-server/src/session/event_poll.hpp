#pragma once

// The session task's one wait: whichever comes first of a message on one of
// its chat-channel broadcasts, on the administrators' broadcast, on the
// server-wide broadcast, a keep-alive tick, or the socket's next item. Each
// wait starts at a random source, so a busy one cannot starve the others.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/wake_signal.hpp"
#include "session/app_state.hpp"
#include "ws/socket_inbox.hpp"

namespace qm::session {

// A broadcast that lost messages because this session fell too far behind.
struct BroadcastLag {
  std::uint64_t missed = 0;
};
using BroadcastItem = std::variant<ws::OutgoingMessage, BroadcastLag>;

struct SessionEvent {
  struct ChannelBroadcast {
    std::int64_t channel_id = 0;
    BroadcastItem item;
  };
  struct AdminBroadcast {
    BroadcastItem item;
  };
  struct ServerBroadcast {
    ws::OutgoingMessage message;
  };
  struct KeepAliveTick {};
  struct SocketMessage {
    ws::SocketItem item;
  };
  struct AllDisabled {};

  std::variant<ChannelBroadcast, AdminBroadcast, ServerBroadcast, KeepAliveTick, SocketMessage, AllDisabled>
      value;
};

// The chat channels a session follows: at most one receiver per channel.
class ChannelStreams {
 public:
  bool contains(std::int64_t channel_id) const;
  // False (and the receiver dropped) when the channel is followed already.
  bool add(std::int64_t channel_id, ServerBroadcastReceiver receiver);
  void remove(std::int64_t channel_id);
  std::vector<std::int64_t> ids() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  friend class EventPoll;
  std::vector<std::pair<std::int64_t, ServerBroadcastReceiver>> entries_;
};

// A periodic tick whose first tick is due at once; ticks missed while nobody
// waited come back to back until it has caught up.
class KeepAliveInterval {
 public:
  static constexpr std::chrono::seconds kDefaultPeriod{60};
  explicit KeepAliveInterval(std::chrono::steady_clock::duration period = kDefaultPeriod,
                             runtime::Instant start = std::chrono::steady_clock::now())
      : period_(period), next_due_(start) {}

  // Takes one due tick.
  bool take_due(runtime::Instant now) {
    if (now < next_due_) return false;
    next_due_ += period_;
    return true;
  }
  runtime::Instant next_due() const { return next_due_; }

 private:
  std::chrono::steady_clock::duration period_;
  runtime::Instant next_due_;
};

// Everything a session waits on. The session task owns the sources and
// lends them to one wait at a time.
struct SessionSources {
  ChannelStreams channels;
  std::optional<ServerBroadcastReceiver> admin;
  ServerBroadcastReceiver server;
  KeepAliveInterval interval;
  ws::SocketReceiver socket;
  // Raised by the sources above; made by the first wait.
  std::shared_ptr<runtime::WakeSignal> wake{};
};

// Waits for the next event. A cleared flag leaves that source out of this
// wait. A lag on the server-wide broadcast yields nothing (the next receive
// continues with the oldest message kept); a lag on a channel or on the
// administrators' broadcast is delivered as BroadcastLag. A channel whose
// broadcast has closed leaves the map.
//
// Must run on the session's strand (the connection's executor), the same for
// every wait over the same sources.
boost::asio::awaitable<SessionEvent> poll_session_events(SessionSources& sources, bool channels_enabled,
                                                         bool admin_enabled);

}  // namespace qm::session
