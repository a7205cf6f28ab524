/*
 * Serves a connection before log-in. It counts the connection for the metrics and refuses a banned
 * address with one Error. Otherwise it starts the connection's queues, sends Hello and loops over
 * session events until the client logs out, the socket ends or fails, the client stays silent past
 * kSilenceLimit, or the frame queue closes. Broadcasts are skipped, keep-alive ticks become Ping
 * frames, and text requests other than Ping, Pong and Logout are parsed and dropped.
 */
#include "ws/session.hpp"

#include <fmt/format.h>

#include "lib/client_message.hpp"
#include "lib/version.hpp"
#include "main/logging/log.hpp"
#include "metrics/metrics_collector.hpp"
#include "ws/event_poll.hpp"
#include "ws/store_calls.hpp"

namespace qm::ws {

namespace asio = boost::asio;

std::string connection_refused_text(const std::string& reason) {
  return fmt::format("Connection refused: {} (temporary — try again in a few minutes)", reason);
}

asio::awaitable<void> run_basic_session(WsConnection connection, std::string client_ip, AppState& state) {
  state.metrics->connection_count.fetch_add(1);
  // The guard's destructor undoes the increment on every way out of the coroutine, including the
  // refusal and a thrown exception.
  struct CountGuard {
    AppState& state;
    ~CountGuard() { state.metrics->connection_count.fetch_sub(1); }
  } count_guard{state};

  // The connection is refused only when both the result and the value inside it are present; the
  // inner string is the reason shown to the client.
  if (auto ban = co_await store::check_ip_ban(state, client_ip); ban && *ban) {
    QM_WARN(log::kWs, "Rejected connection from banned IP {}: {}", client_ip, **ban);
    std::string refusal = server_message_to_json(ServerMessage(ServerMessage::Error{connection_refused_text(**ban)}));
    co_await connection.refuse(std::move(refusal));
    co_return;
  }

  SessionIo io = connection.start_session_io();
  SessionSources sources{ChannelStreams{}, std::nullopt, state.broadcast_tx->subscribe(), KeepAliveInterval{},
                         std::move(io.socket)};
  // Silence is measured from the session's start, so a client that never answers still gets the
  // full limit.
  auto last_activity = std::chrono::steady_clock::now();
  (void)io.messages.try_send(share_message(ServerMessage(ServerMessage::Hello{
      std::string(kServerVersion), kProtocolVersion, kMinProtocolVersion})));

  for (bool running = true; running;) {
    // Both flags are false here: the sources hold no channels and no admin stream.
    SessionEvent event = co_await poll_session_events(sources, !sources.channels.empty(), sources.admin.has_value());
    // Before log-in no broadcast reaches the client.
    if (std::holds_alternative<SessionEvent::ServerBroadcast>(event.value)) continue;
    if (std::holds_alternative<SessionEvent::KeepAliveTick>(event.value)) {
      // With the last activity at 0 s, a tick at 170 s still sends a Ping and one at 190 s ends
      // the session.
      if (std::chrono::steady_clock::now() - last_activity > kSilenceLimit) {
        QM_INFO(log::kWs, "Client timeout: No Pong received from {}", "unauthenticated");
        break;
      }
      // Temporaries stay out of co_await expressions: g++ 12 destroys them twice.
      OutgoingFrame ping{OutgoingFrame::Ping{}};
      // The send waits while the frame queue is full; Closed means the writer has stopped, so the
      // session ends.
      if (co_await io.frames.send(std::move(ping)) == runtime::SendStatus::Closed) break;
      continue;
    }
    auto* socket = std::get_if<SessionEvent::SocketMessage>(&event.value);
    if (socket == nullptr) continue;
    switch (socket->item.kind) {
      case SocketItem::Kind::Pong:
        last_activity = std::chrono::steady_clock::now();
        break;
      case SocketItem::Kind::Text: {
        auto message = parse_client_message(socket->item.payload);
        if (!message) break;
        if (std::holds_alternative<ClientMessage::Ping>(message->value) ||
            std::holds_alternative<ClientMessage::Pong>(message->value)) {
          last_activity = std::chrono::steady_clock::now();
        } else if (std::holds_alternative<ClientMessage::Logout>(message->value)) {
          running = false;
        }
        break;
      }
      case SocketItem::Kind::Error:
      case SocketItem::Kind::End:
        running = false;
        break;
      default:  // binary, ping (already answered), close
        break;
    }
  }
}

}  // namespace qm::ws
