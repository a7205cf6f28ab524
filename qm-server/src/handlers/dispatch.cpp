/*
 * Turns one client text frame into a call to its request's handler, and awaits that handler to
 * completion before returning. The order of checks matters. A log-in, keep-alive frames and
 * log-out are taken before the log-in gate, and every other request comes after it. Channel
 * requests go first to voice, then to the drive family, and only what neither takes reaches
 * ChannelRoutes. A request that matches no branch completes without effect or reply.
 */
#include "handlers/dispatch.hpp"

#include <type_traits>

#include "handlers/auth.hpp"
#include "handlers/channels.hpp"
#include "handlers/chat.hpp"
#include "handlers/drive.hpp"
#include "handlers/gif_search.hpp"
#include "handlers/history.hpp"
#include "handlers/lifecycle.hpp"
#include "handlers/message_edits.hpp"
#include "handlers/password.hpp"
#include "handlers/permission_dispatch.hpp"
#include "handlers/reactions.hpp"
#include "handlers/typing.hpp"
#include "handlers/video.hpp"
#include "handlers/voice.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {
namespace {

// Completes at once. Every alternative the visitor leaves out returns this, because std::visit
// needs all branches to return the same Task<void>.
Task<void> not_handled_here() { co_return; }

// The channel requests of the channel, history, GIF and pin families, one
// entry each; the others are not answered here.
struct ChannelRoutes {
  // Each entry returns the handler's task without awaiting it; handle_client_text awaits it right
  // away, while this session is still alive.
  SessionContext& session;
  Task<void> operator()(ChannelRequest::CreateChannel& r) const { return handle_create_channel(session, std::move(r)); }
  Task<void> operator()(ChannelRequest::GetChannels&) const { return handle_get_channels(session); }
  Task<void> operator()(ChannelRequest::UpdateChannel& r) const { return handle_update_channel(session, std::move(r)); }
  // Requests passed by reference stay valid, because the visited variant lives in
  // handle_client_text's `message` until the returned task completes.
  Task<void> operator()(ChannelRequest::MoveChannel& r) const { return handle_move_channel(session, r); }
  Task<void> operator()(ChannelRequest::DeleteChannel& r) const { return handle_delete_channel(session, r); }
  Task<void> operator()(ChannelRequest::GetChannelHistory& r) const { return handle_get_channel_history(session, r); }
  Task<void> operator()(ChannelRequest::GetPrivateHistory& r) const { return handle_get_private_history(session, r); }
  Task<void> operator()(ChannelRequest::MarkChannelRead& r) const { return handle_mark_channel_read(session, r); }
  Task<void> operator()(ChannelRequest::GetGifList& r) const { return search_gifs(session, std::move(r.query)); }
  Task<void> operator()(ChannelRequest::PinMessage& r) const { return handle_pin_message(session, r.message_id, true); }
  Task<void> operator()(ChannelRequest::UnpinMessage& r) const {
    return handle_pin_message(session, r.message_id, false);
  }
  // Catches every alternative not listed above. This includes the voice and drive requests, which
  // handle_client_text takes before the visit, so they never arrive here.
  template <class Other>
  Task<void> operator()(Other&) const {
    return not_handled_here();
  }
};

}  // namespace

Task<void> handle_client_text(SessionContext& session, std::string_view text) {
  auto decoded = parse_client_message(text);
  if (!decoded) co_return;
  // `message` stays in this coroutine's frame until the handler it was given to has been awaited,
  // so handlers that take the request by reference see it alive.
  ClientMessage message = std::move(decoded).value();

  if (auto* auth = std::get_if<ClientMessage::Auth>(&message.value)) {
    // A second identity on one connection would keep the first one's
    // registration and subscriptions: one log-in per connection.
    if (session.logged_in()) co_return;
    co_await handle_auth(session, std::move(auth->value));
    co_return;
  }
  if (std::holds_alternative<ClientMessage::Ping>(message.value) ||
      std::holds_alternative<ClientMessage::Pong>(message.value)) {
    // A Ping or Pong is only noted, whether or not anyone is logged in; nothing is sent back from
    // here.
    note_sign_of_life(session);
    co_return;
  }
  // Log-out is taken before the gate, so it reaches handle_logout even when nobody is logged in.
  if (std::holds_alternative<ClientMessage::Logout>(message.value)) {
    co_await handle_logout(session);
    co_return;
  }
  // Everything else needs a logged-in user.
  if (!session.logged_in()) co_return;
  if (auto* request = std::get_if<ClientMessage::PermissionRequest>(&message.value)) {
    co_await dispatch_permission_request(session, std::move(request->value));
    co_return;
  }
  if (auto* change = std::get_if<ClientMessage::ChangePassword>(&message.value)) {
    co_await handle_change_password(session, std::move(*change));
    co_return;
  }
  if (auto* chat = std::get_if<ClientMessage::Chat>(&message.value)) {
    co_await handle_chat_message(session, std::move(chat->value));
    co_return;
  }
  if (auto* edit = std::get_if<ClientMessage::EditMessage>(&message.value)) {
    co_await handle_edit_message(session, std::move(*edit));
    co_return;
  }
  if (auto* deletion = std::get_if<ClientMessage::DeleteMessage>(&message.value)) {
    co_await handle_delete_message(session, std::move(*deletion));
    co_return;
  }
  if (auto* reaction = std::get_if<ClientMessage::AddReaction>(&message.value)) {
    co_await handle_add_reaction(session, std::move(*reaction));
    co_return;
  }
  if (auto* reaction = std::get_if<ClientMessage::RemoveReaction>(&message.value)) {
    co_await handle_remove_reaction(session, std::move(*reaction));
    co_return;
  }
  if (auto* typing = std::get_if<ClientMessage::Typing>(&message.value)) {
    co_await handle_typing(session, std::move(*typing));
    co_return;
  }
  if (std::holds_alternative<ClientMessage::StartWatchingEntry>(message.value)) {
    handle_start_watching_entry(session);
    co_return;
  }
  if (std::holds_alternative<ClientMessage::StopWatchingEntry>(message.value)) {
    handle_stop_watching_entry(session);
    co_return;
  }
  if (auto* channel = std::get_if<ClientMessage::ChannelRequest>(&message.value)) {
    // Voice requests are picked out first and passed by reference, not moved.
    if (auto* voice = std::get_if<ChannelRequest::VoiceChannel>(&channel->value.value)) {
      co_await handle_voice_channel(session, *voice);
      co_return;
    }
    // True when the request was one of the four drive requests and has been handled. On false the
    // request is left as it was, for the visit below.
    const bool drive_request = co_await handle_drive_request(session, channel->value);
    if (drive_request) co_return;
    // For example, GetChannels returns handle_get_channels's task here, while an unlisted request
    // returns not_handled_here's.
    co_await std::visit(ChannelRoutes{session}, channel->value.value);
    co_return;
  }
  // Video requests are checked only after channel requests, and only for a logged-in session.
  if (auto* video = std::get_if<ClientMessage::VideoRequest>(&message.value)) {
    co_await handle_video_request(session, std::move(video->value));
    co_return;
  }
  // Media travels over the relays, never over this connection; the other
  // request families are handled by their own files as they join.
}

}  // namespace qm::handlers
