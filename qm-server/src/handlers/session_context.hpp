#pragma once

// What the request handlers know of the one connection they serve: who is
// logged in on it, its id in the registry, the client's address, its outgoing
// queue and the broadcasts it follows. The session loop owns one of these for
// the whole life of the connection and hands it to every handler in turn.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "protocol/server_message.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "session/app_state.hpp"

namespace qm::handlers {

template <class T>
using Task = boost::asio::awaitable<T>;

// A client silent for longer than this is ended at the next keep-alive tick.
inline constexpr std::chrono::seconds kSilenceLimit{180};

// The broadcasts a session follows are waited on by its loop; the handlers
// only add to them through this.
class SessionLinks {
 public:
  virtual ~SessionLinks() = default;
  virtual bool follows_channel(std::int64_t channel_id) const = 0;
  // Ignored when the channel is followed already.
  virtual void follow_channel(std::int64_t channel_id, session::ServerBroadcastReceiver receiver) = 0;
  // Replaces an earlier administrators' receiver.
  virtual void follow_admin(session::ServerBroadcastReceiver receiver) = 0;
};

// The voice channel this session has joined. Shared so that voice requests
// and the end of the session never act on it at the same time.
struct VoiceSlot {
  runtime::AsyncMutex mutex;
  std::optional<std::int64_t> channel_id;
};

struct SessionContext {
  SessionContext(session::AppState& state, std::string client_ip, ws::MessageSender messages,
                 std::shared_ptr<ws::SessionCloser> closer, SessionLinks& links)
      : state(state),
        client_ip(std::move(client_ip)),
        messages(std::move(messages)),
        closer(std::move(closer)),
        links(links),
        voice(std::make_shared<VoiceSlot>()) {}

  session::AppState& state;
  std::string client_ip;
  ws::MessageSender messages;
  std::shared_ptr<ws::SessionCloser> closer;
  SessionLinks& links;

  // Absent until a log-in succeeds; the session counts as logged in exactly
  // while it is present. A copy taken at log-in, not refreshed afterwards.
  std::optional<UserInfo> current_user;
  // 0 until log-in; then this session's id in the registry.
  std::uint64_t session_id = 0;
  std::shared_ptr<VoiceSlot> voice;
  // The client's last sign of life: a Pong frame, or a Ping or Pong request.
  runtime::Instant last_activity = std::chrono::steady_clock::now();
  // Set by a handler that ends the session; the loop stops after it.
  bool end_requested = false;
  // The permission cache's generation when the followed channels were last
  // known to be viewable (see channel_access.hpp).
  std::uint64_t grants_generation = 0;
  // Lifts the transport's message limit for strangers. Called once a log-in
  // is certain and before its answer goes out: a client may send a large
  // request the moment it reads that answer.
  std::function<void()> lift_message_limit;

  bool logged_in() const { return current_user.has_value(); }
  // Queues one reply, waiting for room. A closed queue is not the handler's
  // concern: only the loop ends the session on that.
  Task<void> reply(ServerMessage message);
  Task<void> reply(ws::OutgoingMessage message);
};

// The user's display name if set, else the username; "unauthenticated"
// before log-in.
std::string session_log_name(const std::optional<UserInfo>& user);
// The display name if set, else "[unnamed]".
std::string display_name_or_unnamed(const std::optional<UserInfo>& user);
// Another user's display name, else username, else "ID " and the id.
Task<std::string> resolve_display_name(const session::AppState& state, std::int64_t user_id);

}  // namespace qm::handlers
