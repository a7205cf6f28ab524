#pragma once

// The session task's one wait: whichever comes first of a message on one of
// its chat-channel broadcasts, on the administrators' broadcast, on the
// server-wide broadcast, a keep-alive tick, or the socket's next item. Each
// wait starts at a random source, so a busy one cannot starve the others.
// The wait itself arms no timer: keep-alive ticks come from the
// connection's keep-alive wheel, which wakes the session only for the ticks
// it leaves to it.
//
// Channel messages without waking the session: while it waits here, a
// chat channel's message is passed on by the job that raises the session's
// signal, on the session's own thread, straight into the connection's
// outgoing bytes (DirectChannelDelivery), as the session would have passed
// it on. Budget per delivery there: no coroutine resumed, no heap
// allocation; the channel's lock once, one write system call when nothing
// else waits for the socket. Whatever the session must decide (a lag, a
// closed channel, changed grants, a connection with anything queued or
// too much unsent) wakes it as before, with that channel's remaining
// messages left for it in order.

#include <algorithm>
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
#include "ws/ws_connection.hpp"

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

// The session's side of passing channel messages on while it waits. Both
// run on the session's thread while the session waits for its next event.
class DirectChannelDelivery {
 public:
  // True when the session would pass a channel message on unchanged right
  // now, and the connection can take it at once behind what it has
  // written already, with nothing queued that should go first.
  virtual bool ready() = 0;
  // The message to the client; only after ready().
  virtual void pass_on(const ws::SharedServerMessage& message) = 0;

 protected:
  ~DirectChannelDelivery() = default;
};

// Everything a session waits on. The session task owns the sources and
// lends them to one wait at a time.
struct SessionSources {
  ChannelStreams channels;
  std::optional<ServerBroadcastReceiver> admin;
  ServerBroadcastReceiver server;
  // The connection's keep-alive: the ticks it leaves for the session (see
  // ws_connection.hpp). None: no ticks.
  std::shared_ptr<ws::KeepAlive> keepalive;
  ws::SocketReceiver socket;
  // The client's latest sign of life other than a Pong frame, as the session
  // keeps it: the keep-alive serves a tick without the session only while
  // the client has been heard from within the silence limit.
  runtime::Instant last_activity{};
  // Raised by the sources above; made by the first wait.
  std::shared_ptr<runtime::WakeSignal> wake{};
  // None: every channel message wakes the session.
  DirectChannelDelivery* direct = nullptr;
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
