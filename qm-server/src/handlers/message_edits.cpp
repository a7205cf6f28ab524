/*
 * Edits and deletes stored messages for a logged-in session. Each handler does its store work
 * through db::run and answers a store failure with an Error to the requester alone. On success it
 * hands a MessageEdited or MessageDeleted update, with the message's channel and recipient, to
 * deliver_message_update so that the message's readers get it.
 */
#include "handlers/message_edits.hpp"

#include "db/messages.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "handlers/delivery.hpp"

namespace qm::handlers {

Task<void> handle_edit_message(SessionContext& session, ClientMessage::EditMessage request) {
  if (!session.logged_in()) co_return;
  const std::int64_t user_id = session.current_user->id;
  const std::int64_t message_id = request.message_id;
  // The lambda keeps its own copy of the text, because request.new_content is moved into the
  // update further down, after the job has run.
  auto job = [message_id, user_id, text = request.new_content](db::Database& d) {
    return db::edit_message(d, message_id, user_id, text);
  };
  auto edited = co_await db::run(session.state.db, std::move(job));
  if (!edited) {
    ServerMessage refusal{ServerMessage::Error{edited.error().display()}};
    co_await session.reply(std::move(refusal));
    co_return;
  }
  ServerMessage::MessageEdited update;
  update.message_id = message_id;
  update.new_content = std::move(request.new_content);
  // When the store returns no update time, the current server time is sent instead, so the update
  // always carries one.
  update.updated_at = edited->updated_at.value_or(DateTime::now());
  const MessagePlace place{edited->channel_id, edited->recipient_id};
  ServerMessage message{std::move(update)};
  co_await deliver_message_update(session, place, std::move(message));
}

Task<void> handle_delete_message(SessionContext& session, ClientMessage::DeleteMessage request) {
  if (!session.logged_in()) co_return;
  const std::int64_t user_id = session.current_user->id;
  const std::int64_t message_id = request.message_id;

  auto target_job = [message_id](db::Database& d) { return db::get_message_target(d, message_id); };
  auto target = co_await db::run(session.state.db, std::move(target_job));
  // A failed lookup and a message that does not exist both end the request without any reply.
  if (!target || !*target) co_return;
  const db::MessageTarget place = **target;

  // Only a non-author needs the admin_access check. A failed check counts as refused and also gets
  // no reply.
  if (place.user_id != user_id) {
    auto admin = co_await db::check_permission(session.state.db, user_id, db::Permission::AdminAccess, std::nullopt);
    if (!admin || !*admin) co_return;
  }

  // The author's id also when an administrator deletes: the store deletes
  // only a message of the author it is given.
  const std::int64_t author_id = place.user_id;
  auto delete_job = [message_id, author_id](db::Database& d) { return db::delete_message(d, message_id, author_id); };
  auto deleted = co_await db::run(session.state.db, std::move(delete_job));
  if (!deleted) {
    ServerMessage refusal{ServerMessage::Error{deleted.error().display()}};
    co_await session.reply(std::move(refusal));
    co_return;
  }
  const MessagePlace readers{place.channel_id, place.recipient_id};
  ServerMessage update{ServerMessage::MessageDeleted{message_id}};
  co_await deliver_message_update(session, readers, std::move(update));
}

}  // namespace qm::handlers
