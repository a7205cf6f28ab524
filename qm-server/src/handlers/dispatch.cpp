#include "handlers/dispatch.hpp"

#include <type_traits>

#include "handlers/auth.hpp"
#include "handlers/drive.hpp"
#include "handlers/lifecycle.hpp"
#include "handlers/password.hpp"
#include "handlers/video.hpp"
#include "handlers/voice.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_client_text(SessionContext& session, std::string_view text) {
  auto decoded = parse_client_message(text);
  if (!decoded) co_return;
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
    note_sign_of_life(session);
    co_return;
  }
  if (std::holds_alternative<ClientMessage::Logout>(message.value)) {
    co_await handle_logout(session);
    co_return;
  }
  // Everything else needs a logged-in user.
  if (!session.logged_in()) co_return;
  if (auto* change = std::get_if<ClientMessage::ChangePassword>(&message.value)) {
    co_await handle_change_password(session, std::move(*change));
    co_return;
  }
  if (auto* channel = std::get_if<ClientMessage::ChannelRequest>(&message.value)) {
    if (auto* voice = std::get_if<ChannelRequest::VoiceChannel>(&channel->value.value)) {
      co_await handle_voice_channel(session, *voice);
      co_return;
    }
    if (co_await handle_drive_request(session, channel->value)) co_return;
  }
  if (auto* video = std::get_if<ClientMessage::VideoRequest>(&message.value)) {
    co_await handle_video_request(session, std::move(video->value));
    co_return;
  }
  // Media travels over the relays, never over this connection; the other
  // request families are handled by their own files as they join.
}

}  // namespace qm::handlers
