#include "handlers/dispatch.hpp"

#include <type_traits>

#include "handlers/auth.hpp"
#include "handlers/chat.hpp"
#include "handlers/gif_search.hpp"
#include "handlers/lifecycle.hpp"
#include "handlers/message_edits.hpp"
#include "handlers/password.hpp"
#include "handlers/reactions.hpp"
#include "handlers/typing.hpp"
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
    auto& request = channel->value.value;
    if (auto* gifs = std::get_if<ChannelRequest::GetGifList>(&request)) {
      co_await search_gifs(session, std::move(gifs->query));
    } else if (auto* pin = std::get_if<ChannelRequest::PinMessage>(&request)) {
      co_await handle_pin_message(session, pin->message_id, true);
    } else if (auto* unpin = std::get_if<ChannelRequest::UnpinMessage>(&request)) {
      co_await handle_pin_message(session, unpin->message_id, false);
    }
    co_return;
  }
  // Media travels over the relays, never over this connection; the other
  // request families are handled by their own files as they join.
}

}  // namespace qm::handlers
