/*
 * Relays typing indicators and keeps the entry_watchers set. handle_typing builds one UserTyping
 * from the logged-in user and the request. If a channel is named, it goes out on that channel's
 * existing broadcast, after an access check. Otherwise it goes straight to the recipient's
 * sessions, and a request with neither target is dropped. The two watch handlers add or remove the
 * user's id in the shared entry_watchers set and do nothing before login.
 */
#include "handlers/typing.hpp"

#include "db/permissions.hpp"
#include "session/registry.hpp"

namespace qm::handlers {

Task<void> handle_typing(SessionContext& session, ClientMessage::Typing request) {
  if (!session.logged_in()) co_return;
  const UserInfo& user = *session.current_user;
  ServerMessage::UserTyping typing{user.id,           user.username,        user.display_name,
                                   request.channel_id, request.recipient_id, request.is_typing};
  if (request.channel_id) {
    // Looked up, never created: made-up channel ids must cost no memory.
    auto broadcast = session.state.channel_broadcasts->get(*request.channel_id);
    if (!broadcast) co_return;
    // The broadcast lookup comes first, so a channel nobody follows costs no store query. A failed
    // access query is treated like a refusal.
    auto allowed = co_await db::can_access_channel(session.state.db, user.id, *request.channel_id);
    if (!allowed || !*allowed) co_return;
    (void)session::publish(*broadcast, ServerMessage{std::move(typing)});
    co_return;
  }
  if (!request.recipient_id) co_return;
  ServerMessage message{std::move(typing)};
  co_await session::send_to_user(session.state, *request.recipient_id, std::move(message));
}

void handle_start_watching_entry(SessionContext& session) {
  if (session.logged_in()) session.state.entry_watchers->insert(session.current_user->id);
}

void handle_stop_watching_entry(SessionContext& session) {
  if (session.logged_in()) session.state.entry_watchers->remove(session.current_user->id);
}

}  // namespace qm::handlers
