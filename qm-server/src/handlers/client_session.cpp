#include "handlers/client_session.hpp"

#include <algorithm>

#include "db/permissions.hpp"
#include "handlers/channel_access.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/lifecycle.hpp"
#include "handlers/session_context.hpp"
#include "base/version.hpp"
#include "logging/log.hpp"
#include "metrics/metrics_collector.hpp"
#include "session/event_poll.hpp"
#include "session/registry.hpp"
#include "session/security.hpp"
#include "session/store_calls.hpp"

namespace qm::handlers {
namespace {

namespace asio = boost::asio;

// The session's broadcast receivers, as the handlers add to them.
class SourceLinks final : public SessionLinks {
 public:
  explicit SourceLinks(session::SessionSources& sources) : sources_(sources) {}

  bool follows_channel(std::int64_t channel_id) const override { return sources_.channels.contains(channel_id); }
  void follow_channel(std::int64_t channel_id, session::ServerBroadcastReceiver receiver) override {
    sources_.channels.add(channel_id, std::move(receiver));
  }
  void follow_admin(session::ServerBroadcastReceiver receiver) override { sources_.admin = std::move(receiver); }

 private:
  session::SessionSources& sources_;
};

Task<bool> may_view(SessionContext& session, std::int64_t channel_id) {
  auto allowed = co_await db::can_access_channel(session.state.db, session.current_user->id, channel_id);
  co_return allowed.ok() && *allowed;
}

// A message from the server-wide broadcast as this session's user may see
// it: channel announcements only for channels the user may view, a channel
// list cut to those channels. Nothing before log-in.
Task<std::optional<ws::OutgoingMessage>> filter_server_broadcast(SessionContext& session,
                                                                session::SessionSources& sources,
                                                                ws::OutgoingMessage message) {
  if (!session.logged_in()) co_return std::nullopt;
  const auto* channel_response = std::get_if<ServerMessage::ChannelResponse>(&message->message().value);
  if (channel_response == nullptr) co_return message;
  const auto& response = channel_response->value.value;
  if (const auto* created = std::get_if<ChannelResponse::ChannelCreated>(&response)) {
    const std::int64_t channel_id = created->value.id;
    if (!co_await may_view(session, channel_id)) co_return std::nullopt;
    if (!sources.channels.contains(channel_id))
      sources.channels.add(channel_id, session::get_channel_broadcast(session.state, channel_id).subscribe());
    co_return message;
  }
  if (const auto* updated = std::get_if<ChannelResponse::ChannelUpdated>(&response)) {
    if (!co_await may_view(session, updated->value.id)) co_return std::nullopt;
    co_return message;
  }
  if (const auto* list = std::get_if<ChannelResponse::ChannelList>(&response)) {
    std::vector<Channel> listed = list->value;
    std::vector<Channel> visible = co_await viewable_channels(session, std::move(listed));
    if (visible.size() == list->value.size()) co_return message;
    ServerMessage shortened{ServerMessage::ChannelResponse{ChannelResponse{ChannelResponse::ChannelList{std::move(visible)}}}};
    co_return ws::share_message(std::move(shortened));
  }
  // The channel is gone: so is its broadcast, and with it this receiver.
  if (const auto* deleted = std::get_if<ChannelResponse::ChannelDeleted>(&response))
    sources.channels.remove(deleted->value);
  co_return message;
}

// False when the session's queue is closed: the forwarder is gone.
Task<bool> forward(SessionContext& session, ws::OutgoingMessage message) {
  auto status = co_await session.messages.send(std::move(message));
  co_return status != runtime::SendStatus::Closed;
}

// One logged-in or not-yet-logged-in client: what it follows, its context,
// and one step per kind of event. A step answers whether the session goes on.
// While it waits for its next event, channel messages it would pass on as
// they are go to the client without it (DirectChannelDelivery).
class ClientSession final : private session::DirectChannelDelivery {
 public:
  ClientSession(ws::WsConnection& connection, ws::SessionIo io, std::string client_ip, session::AppState& state)
      : connection_(connection),
        keepalive_(std::move(io.keepalive)),
        sources_{session::ChannelStreams{}, std::nullopt, state.broadcast_tx->subscribe(), keepalive_,
                 std::move(io.socket)},
        links_(sources_),
        session_(state, std::move(client_ip), io.messages, io.closer, links_) {
    session_.lift_message_limit = [this] { connection_.allow_full_messages(); };
    keepalive_->set_silence_limit(kSilenceLimit);
    sources_.direct = this;
  }

  // The session's frame stays for as long as the client is connected, so
  // what it needs only at the start (the Hello message) is built outside it.
  Task<void> run() {
    send_hello();
    while (!session_.end_requested) {
      sources_.last_activity = session_.last_activity;
      session::SessionEvent event =
          co_await session::poll_session_events(sources_, !sources_.channels.empty(), sources_.admin.has_value());
      Task<bool> step = std::visit([this](auto& kind) { return on(kind); }, event.value);
      const bool go_on = co_await std::move(step);
      if (!go_on) break;
    }
    co_await end_session(session_);
  }

 private:
  void send_hello() {
    ServerMessage hello{ServerMessage::Hello{std::string(kServerVersion), kProtocolVersion, kMinProtocolVersion}};
    (void)session_.messages.try_send(ws::share_message(std::move(hello)));
  }

  Task<bool> on(session::SessionEvent::ChannelBroadcast& channel) {
    if (auto* lag = std::get_if<session::BroadcastLag>(&channel.item)) {
      QM_WARN(log::kWs, "Client lagged on channel {}: missed {} messages", channel.channel_id, lag->missed);
      co_return true;
    }
    auto message = std::get<ws::OutgoingMessage>(std::move(channel.item));
    // Nearly every time grants are unchanged and the queue has room: the
    // message is passed on without a wait of any kind.
    if (!channel_grants_unchanged(session_)) {
      const bool allowed = co_await may_forward_channel_message(session_, sources_.channels, channel.channel_id);
      if (!allowed) co_return true;
    }
    switch (session_.messages.try_send(message)) {
      case runtime::TrySendStatus::Sent:
        co_return true;
      case runtime::TrySendStatus::Closed:
        co_return false;
      case runtime::TrySendStatus::Full:
        break;
    }
    co_return co_await forward(session_, std::move(message));
  }

  // What on(ChannelBroadcast) does with a message when it neither waits nor
  // looks anything up: grants unchanged since the session last looked, and
  // the connection able to take the frame at once with nothing queued
  // ahead of it. The queue itself is left out: what is already written
  // went through it, in order.
  bool ready() override {
    return !session_.end_requested && channel_grants_unchanged(session_) && connection_.can_send_now();
  }
  void pass_on(const ws::SharedServerMessage& message) override { connection_.send_now(message); }

  Task<bool> on(session::SessionEvent::AdminBroadcast& admin) {
    auto* message = std::get_if<ws::OutgoingMessage>(&admin.item);
    if (message == nullptr) co_return true;
    ws::OutgoingMessage forwarded = std::move(*message);
    co_return co_await forward(session_, std::move(forwarded));
  }

  Task<bool> on(session::SessionEvent::ServerBroadcast& server) {
    ws::OutgoingMessage incoming = std::move(server.message);
    auto visible = co_await filter_server_broadcast(session_, sources_, std::move(incoming));
    if (!visible) co_return true;
    ws::OutgoingMessage forwarded = std::move(*visible);
    co_return co_await forward(session_, std::move(forwarded));
  }

  Task<bool> on(session::SessionEvent::KeepAliveTick&) {
    // A Pong frame is a sign of life; the connection keeps the latest.
    if (auto pong = keepalive_->last_pong(); pong && *pong > session_.last_activity)
      note_sign_of_life(session_, *pong);
    co_return !keepalive_expired(session_) && keepalive_->ping();
  }

  Task<bool> on(session::SessionEvent::SocketMessage& socket) {
    switch (socket.item.kind) {
      case ws::SocketItem::Kind::Text: {
        std::string text = std::move(socket.item.payload);
        co_await handle_client_text(session_, text);
        co_return true;
      }
      case ws::SocketItem::Kind::Error:
      case ws::SocketItem::Kind::End:
        co_return false;
      default:  // binary, close
        co_return true;
    }
  }

  Task<bool> on(session::SessionEvent::AllDisabled&) { co_return true; }

  ws::WsConnection& connection_;
  std::shared_ptr<ws::KeepAlive> keepalive_;
  session::SessionSources sources_;
  SourceLinks links_;
  SessionContext session_;
};

// A banned address hears why and is let go before any session starts.
Task<bool> refuse_banned_address(ws::WsConnection& connection, session::AppState& state, const std::string& client_ip) {
  auto ban = co_await session::store::check_ip_ban(state, client_ip);
  if (!ban || !*ban) co_return false;
  QM_WARN(log::kWs, "Rejected connection from banned IP {}: {}", client_ip, **ban);
  ServerMessage refusal_message{ServerMessage::Error{session::connection_refused_text(**ban)}};
  std::string refusal = server_message_to_json(refusal_message);
  co_await connection.refuse(std::move(refusal));
  co_return true;
}

}  // namespace

asio::awaitable<void> run_client_session(ws::WsConnection connection, std::string client_ip, session::AppState& state) {
  state.metrics->connection_count.fetch_add(1);
  struct CountGuard {
    session::AppState& state;
    ~CountGuard() { state.metrics->connection_count.fetch_sub(1); }
  } count_guard{state};

  const bool refused = co_await refuse_banned_address(connection, state, client_ip);
  if (refused) co_return;
  ClientSession client(connection, connection.start_session_io(), std::move(client_ip), state);
  co_await client.run();
}

ws::SessionEntry client_session_entry(std::shared_ptr<session::AppState> state) {
  return [state = std::move(state)](ws::WsConnection connection, std::string client_ip) {
    return run_client_session(std::move(connection), std::move(client_ip), *state);
  };
}

}  // namespace qm::handlers
