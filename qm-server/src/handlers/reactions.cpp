/*
 * Changes reactions and pins, each in one db::run job that does the access test, the write and the
 * read-back together. For reactions, readable_target decides whether the user may see the message;
 * the reaction is then added or removed and the new summary read. deliver_message_update sends
 * that summary to where the message lives. A pin needs a channel message and manage_messages on
 * its channel; the message is then read again and published on the channel's broadcast.
 */
#include "handlers/reactions.hpp"

#include "db/messages.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "handlers/delivery.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

// Where the message lives, when the user may read it. Blocking.
std::optional<db::MessageTarget> readable_target(db::Database& db, std::int64_t user_id, std::int64_t message_id) {
  // A failed lookup and a missing message both give none.
  auto target = db::get_message_target(db, message_id);
  if (!target || !*target) return std::nullopt;
  const db::MessageTarget& place = **target;
  // A channel message needs access to its channel; a direct message needs the user to be its
  // sender or recipient. Example: a message from user 4 to user 9 is readable by 4 and 9, not by
  // 5.
  if (place.channel_id) {
    auto access = db::can_access_channel(db, user_id, *place.channel_id);
    if (!access || !*access) return std::nullopt;
  } else if (place.user_id != user_id && place.recipient_id != user_id) {
    return std::nullopt;
  }
  return place;
}

struct ReactionChange {
  std::optional<db::MessageTarget> target;  // none: say nothing
  // Set only once a target is found; change_reaction returns before reading it when there is none.
  AppResult<void> changed;
  std::vector<Reaction> reactions;
};

Task<void> change_reaction(SessionContext& session, std::int64_t message_id, std::string emoji, bool add) {
  if (!session.logged_in()) co_return;
  const std::int64_t user_id = session.current_user->id;
  auto job = [user_id, message_id, emoji = std::move(emoji), add](db::Database& d) {
    // The test and the write share one job, so the change is made only after the target proved
    // readable.
    ReactionChange outcome{readable_target(d, user_id, message_id), {}, {}};
    if (!outcome.target) return outcome;
    outcome.changed = add ? db::add_reaction(d, message_id, user_id, emoji)
                          : db::remove_reaction(d, message_id, user_id, emoji);
    if (!outcome.changed) return outcome;
    // The update goes out also when the summary cannot be read: empty.
    if (auto reactions = db::get_message_reactions(d, message_id)) outcome.reactions = std::move(*reactions);
    return outcome;
  };
  ReactionChange outcome = co_await db::run(session.state.db, std::move(job));
  if (!outcome.target) co_return;
  if (!outcome.changed) {
    // A failed add or remove reaches only the requester, as an Error with the store's text;
    // readers hear nothing.
    ServerMessage refusal{ServerMessage::Error{outcome.changed.error().display()}};
    co_await session.reply(std::move(refusal));
    co_return;
  }
  ServerMessage update{ServerMessage::ReactionUpdated{message_id, std::move(outcome.reactions)}};
  // The message's channel id and recipient id, from which delivery picks the audience.
  const MessagePlace place{outcome.target->channel_id, outcome.target->recipient_id};
  co_await deliver_message_update(session, place, std::move(update));
}

}  // namespace

Task<void> handle_add_reaction(SessionContext& session, ClientMessage::AddReaction request) {
  co_await change_reaction(session, request.message_id, std::move(request.emoji), true);
}

Task<void> handle_remove_reaction(SessionContext& session, ClientMessage::RemoveReaction request) {
  co_await change_reaction(session, request.message_id, std::move(request.emoji), false);
}

Task<void> handle_pin_message(SessionContext& session, std::int64_t message_id, bool pinned) {
  if (!session.logged_in()) co_return;
  const std::int64_t user_id = session.current_user->id;
  auto job = [user_id, message_id, pinned](db::Database& d) -> std::optional<Message> {
    auto message = db::get_message_by_id(d, message_id);
    // A message without a channel cannot be pinned; this and every later failure returns none, and
    // none ends the handler silently.
    if (!message || !*message || !(*message)->channel_id) return std::nullopt;
    const std::int64_t channel_id = *(*message)->channel_id;
    auto allowed = db::check_permission(d, user_id, db::Permission::ManageMessages, channel_id);
    if (!allowed || !*allowed) return std::nullopt;
    if (!db::set_message_pinned(d, message_id, pinned)) return std::nullopt;
    // Read again so the published message carries its new pin state.
    auto reread = db::get_message_by_id(d, message_id);
    if (!reread || !*reread) return std::nullopt;
    return std::move(**reread);
  };
  std::optional<Message> changed = co_await db::run(session.state.db, std::move(job));
  if (!changed || !changed->channel_id) co_return;
  // A channel nobody follows yet has nobody to tell; the pin is stored.
  auto broadcast = session.state.channel_broadcasts->get(*changed->channel_id);
  if (!broadcast) co_return;
  (void)session::publish(*broadcast, ServerMessage{ServerMessage::Chat{std::move(*changed)}});
}

}  // namespace qm::handlers
