#pragma once

// Pushing every logged-in user's channel list again, each user's own view,
// after a change that every client's list must show (a slow-mode delay).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "session/app_state.hpp"

namespace qm::session {

// The sessions a push reaches: per user, copies of the user's handles, in
// log-in order. Users are in no particular order.
using SessionSnapshot = std::vector<std::pair<std::int64_t, std::vector<SessionHandle>>>;

// The users with a live session right now. Sessions that log in later read
// their list at log-in and need no push.
SessionSnapshot snapshot_user_sessions(const AppState& state);

// For each user of the snapshot, one after another: the user's channel list
// (the channels the user may view, with unread counts), sent as
// ChannelResponse ChannelList into each of the user's sessions. A user whose
// list cannot be read is skipped; a session that has ended is skipped.
boost::asio::awaitable<void> push_channel_list_task(SessionSnapshot snapshot, std::shared_ptr<db::Database> db);

}  // namespace qm::session
