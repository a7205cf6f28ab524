/*
 * Answers history requests with pages of up to 100 messages and records read marks, with each
 * store step going through db::run. Channel history checks access first and, after replying,
 * subscribes the session to the channel's broadcast if it does not follow the channel yet. Private
 * history marks the conversation read before replying. A failed read becomes an empty page;
 * read-mark failures are ignored.
 */
#include "handlers/history.hpp"

#include "db/channels.hpp"
#include "db/dm_state.hpp"
#include "db/messages.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "handlers/channels.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

// Passed as the page limit to both history queries; the page's has_more tells the client whether
// more messages remain.
constexpr std::int64_t kHistoryPageSize = 100;

// A page that could not be read is answered as an empty one.
Task<void> reply_history(SessionContext& session, AppResult<db::HistoryPage> page) {
  // A failed read sends a default HistoryPage, so the client gets the same message kind as for an
  // empty history.
  db::HistoryPage found;
  if (page) found = std::move(*page);
  ServerMessage out(ServerMessage::ChannelResponse{
      ChannelResponse(ChannelResponse::ChannelHistory{std::move(found.messages), found.has_more})});
  co_await session.reply(std::move(out));
}

}  // namespace

Task<void> handle_get_channel_history(SessionContext& session, ChannelRequest::GetChannelHistory request) {
  session::AppState& state = session.state;
  const std::int64_t channel_id = request.channel_id;
  auto allowed = co_await db::can_access_channel(state.db, session.current_user->id, channel_id);
  // A failed check and a "no" both refuse: the first answers with the store's error, the second
  // with "Access denied".
  if (!allowed || !*allowed) {
    std::string text = allowed ? std::string("Access denied") : allowed.error().display();
    co_await reply_channel_error(session, std::move(text));
    co_return;
  }
  const std::optional<std::int64_t> before_id = request.before_id;
  auto read = [channel_id, before_id](db::Database& d) {
    return db::get_channel_history(d, channel_id, before_id, kHistoryPageSize);
  };
  auto page = co_await db::run(state.db, std::move(read));
  co_await reply_history(session, std::move(page));
  // The follow comes after the reply and only when not already following, so asking for several
  // pages never stacks subscriptions.
  if (!session.links.follows_channel(channel_id))
    session.links.follow_channel(channel_id, session::get_channel_broadcast(state, channel_id).subscribe());
}

Task<void> handle_get_private_history(SessionContext& session, ChannelRequest::GetPrivateHistory request) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  const std::int64_t other_id = request.other_user_id;
  const std::optional<std::int64_t> before_id = request.before_id;
  auto read = [user_id, other_id, before_id](db::Database& d) {
    return db::get_private_history(d, user_id, other_id, before_id, kHistoryPageSize);
  };
  auto page = co_await db::run(state.db, std::move(read));
  // The mark runs even when the history read failed, and its result is discarded, so the reply
  // goes out either way.
  auto mark = [user_id, other_id](db::Database& d) { return db::mark_dm_read(d, user_id, other_id); };
  (void)co_await db::run(state.db, std::move(mark));
  co_await reply_history(session, std::move(page));
}

Task<void> handle_mark_channel_read(SessionContext& session, ChannelRequest::MarkChannelRead request) {
  const std::int64_t user_id = session.current_user->id;
  const std::int64_t channel_id = request.channel_id;
  // The result is discarded, so a failed mark leaves the channel unread without any message to the
  // client.
  auto mark = [user_id, channel_id](db::Database& d) { return db::mark_channel_read(d, user_id, channel_id); };
  (void)co_await db::run(session.state.db, std::move(mark));
}

}  // namespace qm::handlers
