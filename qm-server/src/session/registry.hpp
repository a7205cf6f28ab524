#pragma once

// The registry of logged-in sessions and the fan-out of server messages to
// users and chat channels. Every operation here may be called from any
// thread; none holds map access while it waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/app_state.hpp"

namespace qm::session {

template <class T>
using Task = boost::asio::awaitable<T>;

// How long a delivery waits for room in a full session queue before it gives
// up on that session and closes it.
inline constexpr std::chrono::milliseconds kDeliveryWaitLimit{30'000};

enum class Delivery { Sent, Closed, TimedOut };

// Puts one message into one session's queue: at once when there is room,
// else waiting for room at most `limit`. A session that made no room in
// that time is closed (its closer), and the message is dropped for it.
Task<Delivery> deliver(SessionHandle handle, ws::OutgoingMessage message,
                       std::chrono::milliseconds limit = kDeliveryWaitLimit);

// The message into the queue of every session of the user, in log-in order.
// Sessions that have ended are skipped; a user without sessions gets nothing.
Task<void> send_to_user(const AppState& state, std::int64_t user_id, ws::OutgoingMessage message);
Task<void> send_to_user(const AppState& state, std::int64_t user_id, ServerMessage message);

// UserStatusUpdate about the user to everyone who shares a chat channel with
// them, their recent direct-message partners and the entry watchers (the
// user excepted), each once. Takes its own copy of the state, so it can run
// as a task of its own.
Task<void> broadcast_user_status(AppState state, std::int64_t user_id, bool is_online);
// The same with the user's account (none: not found) and recent partners
// already read, as a session's start has them: the caller keeps both alive
// until the task ends.
Task<void> broadcast_user_status(AppState state, std::int64_t user_id, const UserInfo* user,
                                 const std::vector<std::int64_t>& recent_partners, bool is_online);

// A sending end of the chat channel's broadcast, created on first use.
ServerBroadcast get_channel_broadcast(const AppState& state, std::int64_t channel_id);
// A new broadcast of capacity 100, without receivers; a follower waiting for
// its next event may have its messages passed on by its bypass.
ServerBroadcast create_channel_broadcast();

// Publishing on a broadcast: the message is encoded at most once, whatever
// the number of sessions. Returns the number of receivers (0: lost).
std::size_t publish(ServerBroadcast& broadcast, ServerMessage message);

// The operations on one user's list, which the caller holds under the
// user's entry.
void remove_session_handle(std::vector<SessionHandle>& handles, std::uint64_t session_id);
// Copies of every handle but the given session's, in list order.
std::vector<SessionHandle> collect_other_senders(const std::vector<SessionHandle>& handles,
                                                 std::uint64_t session_id);

// Takes the next session id (the first is 0).
inline std::uint64_t take_session_id(const AppState& state) {
  return state.next_session_id->fetch_add(1, std::memory_order_relaxed);
}

// Appends the handle to the user's list, creating the entry when missing.
void add_session_handle(const AppState& state, std::int64_t user_id, SessionHandle handle);
// Removes the session's handle; when the user then has none left, removes
// the user's entry (tested again under the same access, so that a session
// registered meanwhile stays). Returns how many sessions remain.
std::size_t remove_user_session(const AppState& state, std::int64_t user_id, std::uint64_t session_id);

}  // namespace qm::session
