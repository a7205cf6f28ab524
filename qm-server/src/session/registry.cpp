/*
 * Fans server messages out to sessions. deliver first tries a send that never waits, and otherwise
 * races a waiting send against a timer on a new strand. send_to_user copies a user's handle list
 * out of the map and delivers to each handle in turn. broadcast_user_status gathers its recipients
 * from shared channels, recent partners and entry watchers. Channel broadcasts are created on
 * first use, and a user's entry and pending token refreshes are dropped when the last session
 * goes.
 */
#include "session/registry.hpp"

#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "session/store_calls.hpp"
#include "session/token_refreshes.hpp"

namespace qm::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs on a strand of its own: racing the send against the timer cancels
// the loser, and cancellation must come from the waiting coroutine's strand.
Task<Delivery> send_within(ws::MessageSender sender, ws::OutgoingMessage message, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator yields a variant: index 0 holds the send's status and index 1 the timer's
  // completion.
  auto outcome = co_await (sender.send(std::move(message)) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Delivery::TimedOut;
  // Any send status other than Sent counts as a closed session.
  co_return std::get<0>(outcome) == runtime::SendStatus::Sent ? Delivery::Sent : Delivery::Closed;
}

}  // namespace

Task<Delivery> deliver(SessionHandle handle, ws::OutgoingMessage message, std::chrono::milliseconds limit) {
  // The first attempt never waits, so a queue with room costs no strand, timer or spawned
  // coroutine.
  switch (handle.sender.try_send(message)) {
    case runtime::TrySendStatus::Sent:
      co_return Delivery::Sent;
    case runtime::TrySendStatus::Closed:
      co_return Delivery::Closed;
    case runtime::TrySendStatus::Full:
      break;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Delivery outcome = co_await asio::co_spawn(strand, send_within(handle.sender, std::move(message), limit),
                                             asio::use_awaitable);
  // Only a timeout closes the session. A handle without a closer stays open, though the message is
  // still dropped for it.
  if (outcome == Delivery::TimedOut) {
    // The division truncates: the default 30000 ms logs 30, and any limit under 1000 ms logs 0.
    QM_WARN(log::kWs, "Closing session {}: its queue stayed full for {} s", handle.session_id,
            limit.count() / 1000);
    if (handle.closer) handle.closer->close();
  }
  co_return outcome;
}

Task<void> send_to_user(const AppState& state, std::int64_t user_id, ws::OutgoingMessage message) {
  std::vector<SessionHandle> handles;
  // The list is copied under read access and delivered outside it, since a delivery may wait its
  // whole limit. Sessions are served one after another, so one full queue delays the sessions
  // after it.
  state.user_sessions->read(user_id, [&](const std::vector<SessionHandle>& list) { handles = list; });
  for (auto& handle : handles) co_await deliver(std::move(handle), message);
}

Task<void> send_to_user(const AppState& state, std::int64_t user_id, ServerMessage message) {
  // The message is encoded once, and that shared encoding goes to every session.
  ws::OutgoingMessage shared = ws::share_message(std::move(message));
  co_await send_to_user(state, user_id, std::move(shared));
}

Task<void> broadcast_user_status(AppState state, std::int64_t user_id, bool is_online) {
  // If the account read fails or finds nothing, the update goes out without profile fields. If the
  // partners read fails, only channel members and watchers receive it.
  auto user = co_await store::get_user_by_id(state, user_id);
  std::optional<UserInfo> known;
  if (user && *user) known = std::move(**user);
  auto partners = co_await store::get_recent_dm_partners(state, user_id);
  std::vector<std::int64_t> recent = partners ? std::move(*partners) : std::vector<std::int64_t>{};
  // known and recent live in this frame until the awaited call ends, which satisfies the other
  // overload's lifetime rule.
  co_await broadcast_user_status(std::move(state), user_id, known ? &*known : nullptr, recent, is_online);
}

Task<void> broadcast_user_status(AppState state, std::int64_t user_id, const UserInfo* user,
                                 const std::vector<std::int64_t>& recent_partners, bool is_online) {
  std::unordered_set<std::int64_t> recipients;

  ServerMessage::UserStatusUpdate update;
  update.user_id = user_id;
  update.is_online = is_online;
  if (user != nullptr) {
    update.display_name = user->display_name;
    update.avatar_url = user->avatar_url;
    update.avatar_color = user->avatar_color;
    update.accent_color = user->accent_color;
  }

  // While the user's own channel set is held for reading, every online user's set is scanned.
  // Another user is added on the first channel in common, and a user already added is skipped.
  state.online_users->read(user_id, [&](const std::unordered_set<std::int64_t>& own) {
    state.online_users->for_each([&](std::int64_t other, const std::unordered_set<std::int64_t>& channels) {
      if (other == user_id || recipients.contains(other)) return;
      for (std::int64_t channel : channels) {
        if (own.contains(channel)) {
          recipients.insert(other);
          return;
        }
      }
    });
  });

  // Partners are added whether or not they are online; a partner without sessions simply receives
  // nothing.
  recipients.insert(recent_partners.begin(), recent_partners.end());

  state.entry_watchers->for_each([&](std::int64_t watcher) {
    if (watcher != user_id) recipients.insert(watcher);
  });

  ws::OutgoingMessage message = ws::share_message(ServerMessage(std::move(update)));
  // Recipients are sent to one at a time, in the set's unspecified order.
  for (std::int64_t recipient : recipients) co_await send_to_user(state, recipient, message);
}

// A session waiting for its next event passes a chat channel's message on
// unchanged: its bypass may take it in the session's place (event_poll.hpp).
ServerBroadcast create_channel_broadcast() {
  return runtime::make_broadcast<ws::SharedServerMessage>(kBroadcastCapacity, true);
}

ServerBroadcast get_channel_broadcast(const AppState& state, std::int64_t channel_id) {
  if (auto existing = state.channel_broadcasts->get(channel_id)) return std::move(*existing);
  // Of two first uses at once, one insertion wins and both return its channel.
  state.channel_broadcasts->try_insert(channel_id, create_channel_broadcast());
  // Reading the entry back, rather than returning the broadcast just created, keeps every caller
  // on the one instance the map holds.
  return *state.channel_broadcasts->get(channel_id);
}

std::size_t publish(ServerBroadcast& broadcast, ServerMessage message) {
  return broadcast.send(ws::share_message(std::move(message)));
}

void remove_session_handle(std::vector<SessionHandle>& handles, std::uint64_t session_id) {
  // Every handle with that id is removed, not just the first.
  std::erase_if(handles, [&](const SessionHandle& h) { return h.session_id == session_id; });
}

std::vector<SessionHandle> collect_other_senders(const std::vector<SessionHandle>& handles,
                                                 std::uint64_t session_id) {
  std::vector<SessionHandle> others;
  for (const auto& handle : handles)
    if (handle.session_id != session_id) others.push_back(handle);
  return others;
}

void add_session_handle(const AppState& state, std::int64_t user_id, SessionHandle handle) {
  // Appending at the end gives the log-in order that send_to_user follows.
  state.user_sessions->update(user_id,
                              [&](std::vector<SessionHandle>& list) { list.push_back(std::move(handle)); });
}

std::size_t remove_user_session(const AppState& state, std::int64_t user_id, std::uint64_t session_id) {
  std::size_t remaining = 0;
  std::vector<SessionHandle> released;
  // The matching handles are moved into released, which is destroyed only when this function
  // returns, after the entry's access has ended.
  state.user_sessions->update_existing(user_id, [&](std::vector<SessionHandle>& list) {
    for (auto& handle : list)
      if (handle.session_id == session_id) released.push_back(std::move(handle));
    // session_id is an integer and survives the move, so this erase still finds the moved-from
    // handles.
    remove_session_handle(list, session_id);
    remaining = list.size();
  });
  // remaining starts at 0, so if the update finds no entry to change, the cleanup below still
  // runs.
  if (remaining == 0) {
    // Emptiness is tested again under the removal's own access, so a session added since the
    // update keeps the entry.
    state.user_sessions->remove_if(user_id, [](const std::vector<SessionHandle>& list) { return list.empty(); });
    // The user's pending token refreshes would find no session to push to.
    if (state.token_refreshes)
      state.token_refreshes->forget_if(user_id, [&] { return !state.user_sessions->contains(user_id); });
  }
  return remaining;
}

}  // namespace qm::session
