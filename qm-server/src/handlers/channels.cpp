/*
 * Handles the channel requests. Create, update, move and delete each pass pass_manage_gate first,
 * then run one store job through db::run. On success they publish the result to the server-wide
 * broadcast rather than replying, and on failure they reply through reply_channel_error.
 * handle_get_channels is the only request answered directly, and a store error there only gets
 * logged, with no reply. Deletion also clears the channel's broadcast and its slow-mode times from
 * the shared state. Every handler dereferences current_user unchecked, so the session must be
 * logged in.
 */
#include "handlers/channels.hpp"

#include "db/channels.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "logging/log.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

ServerMessage channel_message(ChannelResponse response) {
  return ServerMessage(ServerMessage::ChannelResponse{std::move(response)});
}

// Every session hears of it, the requester's included; with nobody
// connected it is lost, which nobody minds.
void announce(session::AppState& state, ChannelResponse response) {
  (void)session::publish(*state.broadcast_tx, channel_message(std::move(response)));
}

// The gate of every change; a refusal is answered here.
Task<bool> pass_manage_gate(SessionContext& session) {
  if (co_await can_manage_channels(session.state, session.current_user->id)) co_return true;
  std::string refusal = "Permission denied";
  co_await reply_channel_error(session, std::move(refusal));
  co_return false;
}

}  // namespace

Task<void> reply_channel_error(SessionContext& session, std::string text) {
  ServerMessage out = channel_message(ChannelResponse(ChannelResponse::Error{std::move(text)}));
  co_await session.reply(std::move(out));
}

Task<bool> can_manage_channels(const session::AppState& state, std::int64_t user_id) {
  // std::nullopt asks for a server-wide grant. AdminAccess is read only when ManageChannels is
  // false or its lookup failed. Example: a ManageChannels error followed by a granted AdminAccess
  // returns true.
  auto manage = co_await db::check_permission(state.db, user_id, db::Permission::ManageChannels, std::nullopt);
  if (manage && *manage) co_return true;
  auto admin = co_await db::check_permission(state.db, user_id, db::Permission::AdminAccess, std::nullopt);
  co_return admin && *admin;
}

Task<void> handle_create_channel(SessionContext& session, ChannelRequest::CreateChannel request) {
  if (!co_await pass_manage_gate(session)) co_return;
  const UserInfo& user = *session.current_user;
  // The job captures a copy, so it owns its inputs while it runs on the store's threads.
  // request.name and request.description are moved only after it finishes.
  db::NewChannel wanted{request.name, request.description, user.id, request.is_text, request.is_voice,
                        request.is_private};
  auto create = [wanted](db::Database& d) { return db::create_channel(d, wanted); };
  auto created = co_await db::run(session.state.db, std::move(create));
  if (!created) {
    std::string text = created.error().display();
    QM_ERROR(log::kWs, "CreateChannel error: {}", text);
    co_await reply_channel_error(session, std::move(text));
    co_return;
  }
  // This log reads request.name, so it must stay before the move into channel.name below.
  QM_INFO(log::kWs, "'{}' created channel '{}'", display_name_or_unnamed(session.current_user), request.name);
  // The announced channel is assembled from the request plus the id and position the store
  // returned, not read back from the store. slow_mode_delay starts at 0.
  Channel channel;
  channel.id = created->id;
  channel.name = std::move(request.name);
  channel.description = std::move(request.description);
  channel.created_by = user.id;
  channel.is_text = request.is_text;
  channel.is_voice = request.is_voice;
  channel.is_private = request.is_private;
  channel.slow_mode_delay = 0;
  channel.position = created->position;
  announce(session.state, ChannelResponse(ChannelResponse::ChannelCreated{std::move(channel)}));
}

Task<void> handle_get_channels(SessionContext& session) {
  const std::int64_t user_id = session.current_user->id;
  // Passes the requester's id, unlike the unrestricted read that handle_move_channel publishes.
  auto read = [user_id](db::Database& d) { return db::get_channels(d, user_id); };
  auto channels = co_await db::run(session.state.db, std::move(read));
  if (!channels) {
    QM_ERROR(log::kWs, "GetChannels error: {}", channels.error().display());
    co_return;
  }
  ServerMessage out = channel_message(ChannelResponse(ChannelResponse::ChannelList{std::move(*channels)}));
  co_await session.reply(std::move(out));
}

Task<void> handle_update_channel(SessionContext& session, ChannelRequest::UpdateChannel request) {
  if (!co_await pass_manage_gate(session)) co_return;
  // The whole request is copied into the job, which leaves request.name readable for the log after
  // the update.
  auto update = [request](db::Database& d) {
    return db::update_channel(d, request.channel_id, request.name, request.description, request.is_text,
                              request.is_voice);
  };
  auto updated = co_await db::run(session.state.db, std::move(update));
  if (!updated) {
    std::string text = updated.error().display();
    co_await reply_channel_error(session, std::move(text));
    co_return;
  }
  QM_INFO(log::kWs, "'{}' updated channel '{}'", display_name_or_unnamed(session.current_user), request.name);
  announce(session.state, ChannelResponse(ChannelResponse::ChannelUpdated{std::move(*updated)}));
}

Task<void> handle_move_channel(SessionContext& session, ChannelRequest::MoveChannel request) {
  if (!co_await pass_manage_gate(session)) co_return;
  // request.up says which way the channel moves, and the store decides its new position.
  auto move = [request](db::Database& d) { return db::move_channel(d, request.channel_id, request.up); };
  auto moved = co_await db::run(session.state.db, std::move(move));
  if (!moved) {
    std::string text = moved.error().display();
    co_await reply_channel_error(session, std::move(text));
    co_return;
  }
  // Every channel, private ones included: each session cuts the list down
  // to what its user may view before passing it on.
  auto read = [](db::Database& d) { return db::get_channels(d, std::nullopt); };
  // When this read fails, the move is already stored. The requester gets the error, and no list is
  // announced.
  auto channels = co_await db::run(session.state.db, std::move(read));
  if (!channels) {
    std::string text = channels.error().display();
    co_await reply_channel_error(session, std::move(text));
    co_return;
  }
  announce(session.state, ChannelResponse(ChannelResponse::ChannelList{std::move(*channels)}));
}

Task<void> handle_delete_channel(SessionContext& session, ChannelRequest::DeleteChannel request) {
  if (!co_await pass_manage_gate(session)) co_return;
  const std::int64_t channel_id = request.channel_id;
  auto remove = [channel_id](db::Database& d) { return db::delete_channel(d, channel_id); };
  auto removed = co_await db::run(session.state.db, std::move(remove));
  if (!removed) {
    std::string text = removed.error().display();
    co_await reply_channel_error(session, std::move(text));
    co_return;
  }
  QM_INFO(log::kWs, "'{}' deleted a channel", display_name_or_unnamed(session.current_user));
  // Nothing of the channel stays in memory: its broadcast goes (the
  // sessions following it drop their receivers as it closes, or when they
  // hear of the deletion), and so do the slow-mode times of its senders.
  session::AppState& state = session.state;
  (void)state.channel_broadcasts->remove(channel_id);
  // Slow-mode entries are keyed by user and channel, so every sender's entry for this channel
  // goes.
  state.slow_mode_last_sent->remove_all_if(
      [channel_id](const session::UserChannel& key, const runtime::Instant&) { return key.channel_id == channel_id; });
  // Announced last, after the in-memory cleanup, so sessions that hear of the deletion find
  // nothing of the channel left.
  announce(state, ChannelResponse(ChannelResponse::ChannelDeleted{channel_id}));
}

}  // namespace qm::handlers
