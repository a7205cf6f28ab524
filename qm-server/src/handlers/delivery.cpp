#include "handlers/delivery.hpp"

#include "session/registry.hpp"

namespace qm::handlers {

Task<void> deliver_message_update(SessionContext& session, const MessagePlace& place, ServerMessage update) {
  if (place.channel_id) {
    // Nobody following the channel is no failure: the update is simply lost.
    session::ServerBroadcast broadcast = session::get_channel_broadcast(session.state, *place.channel_id);
    (void)session::publish(broadcast, std::move(update));
    co_return;
  }
  if (!place.recipient_id) co_return;
  ws::OutgoingMessage shared = ws::share_message(std::move(update));
  co_await session::send_to_user(session.state, *place.recipient_id, shared);
  (void)co_await session.messages.send(std::move(shared));
}

db::MessageStored channel_chat_publisher(const session::AppState& state, std::int64_t channel_id) {
  return [broadcast = session::get_channel_broadcast(state, channel_id)](const Message& stored) mutable {
    // Nobody following the channel is no failure, as above.
    (void)session::publish(broadcast, ServerMessage{ServerMessage::Chat{stored}});
  };
}

}  // namespace qm::handlers
