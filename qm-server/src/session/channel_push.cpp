#include "session/channel_push.hpp"

#include <boost/asio/co_spawn.hpp>

#include "db/channels.hpp"
#include "db/run.hpp"
#include "session/registry.hpp"

namespace qm::session {

SessionSnapshot snapshot_user_sessions(const AppState& state) {
  SessionSnapshot snapshot;
  state.user_sessions->for_each([&](std::int64_t user_id, const std::vector<SessionHandle>& handles) {
    if (!handles.empty()) snapshot.emplace_back(user_id, handles);
  });
  return snapshot;
}

boost::asio::awaitable<void> push_channel_list_task(SessionSnapshot snapshot, std::shared_ptr<db::Database> db) {
  for (auto& [user_id, handles] : snapshot) {
    const std::int64_t id = user_id;
    auto read = [id](db::Database& d) { return db::get_channels(d, id); };
    auto channels = co_await db::run(db, std::move(read));
    if (!channels) continue;
    // One message for all of the user's sessions: they share it and its
    // encoding.
    ws::OutgoingMessage message = ws::share_message(
        ServerMessage(ServerMessage::ChannelResponse{ChannelResponse(ChannelResponse::ChannelList{std::move(*channels)})}));
    // Each session in turn; one that has ended, or is closed for not reading,
    // costs the others nothing.
    for (SessionHandle& handle : handles) co_await deliver(std::move(handle), message);
    handles.clear();
  }
}


}  // namespace qm::session
