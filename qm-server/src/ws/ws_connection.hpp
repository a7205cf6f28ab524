#pragma once

// One open server-side WebSocket and the machinery around it, as the session
// task uses it. The WebSocket library stays inside ws_transport.cpp; this
// header shows only our own types.
//
// What the session task gets:
//   - refuse(text): before admission, one text frame and a closing frame
//     straight on the socket (no queues exist yet);
//   - start_session_io(): creates the message queue (1024 shared server
//     messages, each sent as one JSON text frame) and the frame queue (1024
//     frames), starts the writer, which takes from both, and the reader that
//     feeds the socket's receiving half. The session keeps the returned
//     senders; when it has dropped them (and the registry has dropped its
//     copies) the writer sends what is still queued and the connection is
//     shut down, without a closing frame.
//   - the event poll (event_poll.hpp) over its broadcast receivers, the
//     ticks the keep-alive leaves it and the receiving half;
//   - the registry and fan-out operations (registry.hpp), which reach other
//     sessions through their SessionHandle (session id, message sender and
//     this connection's closer).
//
// Pings from the client are answered by the WebSocket layer itself: the
// session must not queue a Pong of its own. Ping and Pong frames from the
// client are not handed to the session: the Pongs are kept as the
// keep-alive's last_pong(). Every task of one connection
// runs on the connection's strand, which is also the session task's
// executor.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/wake_signal.hpp"
#include "ws/frames.hpp"
#include "ws/socket_inbox.hpp"

namespace qm::net {
struct UpgradedConnection;
}

namespace qm::ws {

// A client message or frame may be at most this large.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
// Until the session has logged in, a message may be at most this large: the
// requests taken before log-in are all small, and anyone can open a
// connection.
inline constexpr std::size_t kMaxMessageSizeBeforeLogin = 1024 * 1024;
// A write to the client that makes no progress for this long ends the
// connection.
inline constexpr std::chrono::seconds kWriteStallLimit{30};

// The keep-alive period: ticks after the first fall on a grid of a sixth of
// it (10 s), one period apart.
inline constexpr std::chrono::seconds kKeepAlivePeriod{60};

// What may differ between connections of one server. Tests shorten the
// stall limit so that a stuck client is seen being dropped without waiting
// half a minute, and the keep-alive period so that ticks are seen in
// seconds (a worker's wheel keeps the period of its first connection).
struct WsSettings {
  std::chrono::milliseconds write_stall_limit = kWriteStallLimit;
  std::chrono::milliseconds keepalive_period = kKeepAlivePeriod;
};

// The connection's side of keep-alive. Every call belongs to the session
// task, on the connection's strand. Ticks come from one keep-alive wheel per
// worker context (one timer for all of its connections): a tick that finds
// the session waiting for its next event and its client heard from within
// the silence limit is served by the wheel itself, one Ping frame straight
// into the connection's outgoing bytes, without waking the session. Every
// other tick (the first, due at once; one that finds the session busy with
// a request or its client silent too long; one whose Ping cannot be sent)
// is left for the session, which takes it with take_tick() and decides.
class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
  // Raised whenever a tick is left for the session. The session passes it
  // before its first wait.
  virtual void watch(const std::shared_ptr<runtime::WakeSignal>& signal) = 0;
  // Without it, or with zero, every tick is left for the session.
  virtual void set_silence_limit(std::chrono::steady_clock::duration limit) = 0;
  // The session waits for its next event (true) or handles one (false);
  // `last_activity` is its client's latest sign of life other than a Pong
  // frame.
  virtual void set_waiting(bool waiting, runtime::Instant last_activity) = 0;
  // Takes one tick left for the session, if any.
  virtual bool take_tick() = 0;
  // Puts an empty Ping frame straight into the connection's outgoing bytes,
  // behind what is already there. False when the connection can no longer
  // send.
  virtual bool ping() = 0;
  // When the client's latest Pong frame arrived; none before the first.
  virtual std::optional<runtime::Instant> last_pong() const = 0;
};

// The connections on the keep-alive wheel of `executor`'s context: those
// whose session holds the keep-alive. A session's end takes its connection
// off at once, so this counts live sessions, never leftovers.
std::size_t keepalive_entries(const boost::asio::any_io_executor& executor);

// The session's ends of its connection.
struct SessionIo {
  MessageSender messages;
  FrameSender frames;
  SocketReceiver socket;
  // Ends the connection from any thread; goes into the session's handle.
  std::shared_ptr<SessionCloser> closer;
  std::shared_ptr<KeepAlive> keepalive;
};

namespace detail {
class WsStream;
}

class WsConnection {
 public:
  explicit WsConnection(std::shared_ptr<detail::WsStream> impl) : impl_(std::move(impl)) {}

  // For a refused connection: the text as one frame, then a closing frame
  // without code; failures are ignored. Nothing else is sent afterwards.
  boost::asio::awaitable<void> refuse(std::string text);

  // Starts the connection's writer and reader. Call once.
  SessionIo start_session_io();

  // Raises the message limit from kMaxMessageSizeBeforeLogin to
  // kMaxMessageSize; the session calls it once it has logged in, on its own
  // executor (the connection's strand).
  void allow_full_messages();

  // For a message passed on while the session waits (a chat channel's,
  // session/event_poll.hpp), on the connection's thread: whether a text
  // frame may go straight into the outgoing bytes now. It may when the
  // writer waits with both queues empty (nothing the session or anyone
  // queued is still to go first), the connection is open, and its unsent
  // bytes are below the mark at which the writer would be held back (a
  // client that reads slowly gets its messages through the queues, under
  // their limits, as before).
  bool can_send_now() const;
  // The message as one text frame behind the bytes already there, written
  // at once (one system call) when nothing else waits for the socket; the
  // rest, if the socket takes less, goes out through the write loop and its
  // stall limit. Only after can_send_now().
  void send_now(const SharedServerMessage& message);

 private:
  std::shared_ptr<detail::WsStream> impl_;
};

// The per-connection session task: given the open WebSocket and the client's
// address text. The transport knows nothing of the server's state: the
// entry carries what it needs.
using SessionEntry = std::function<boost::asio::awaitable<void>(WsConnection, std::string)>;

// Completes an accepted upgrade: writes the 101 answer (with the accept
// value derived from `websocket_key`) on the handed-over connection, wraps it
// as a WebSocket and runs `entry` on the connection's strand until it ends.
// A failed hand-over ends silently.
void complete_ws_upgrade(std::unique_ptr<net::UpgradedConnection> connection, std::string websocket_key,
                         std::string client_ip, SessionEntry entry, WsSettings settings = {});

}  // namespace qm::ws
