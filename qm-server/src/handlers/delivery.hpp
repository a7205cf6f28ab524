#pragma once

// The one rule by which updates about a chat message reach its readers.

#include <cstdint>
#include <optional>

#include "db/store_message.hpp"
#include "handlers/session_context.hpp"

namespace qm::handlers {

// Where a message lives: a channel, or a direct message to one user.
struct MessagePlace {
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> recipient_id;
};

// Chat, MessageEdited, MessageDeleted and ReactionUpdated go out one way: a
// channel message's update on that channel's broadcast (made on first use),
// which also serves the requesting session when it follows the channel; a
// direct message's to every session of the recipient and then to the
// requesting session's own queue, never to the requester's other sessions.
// A place with neither id gets nothing.
Task<void> deliver_message_update(SessionContext& session, const MessagePlace& place, ServerMessage update);

// The channel half of that rule for a new chat message, taken before the
// message is stored: the store's writer publishes each message it commits,
// in id order, where no session is at hand.
db::MessageStored channel_chat_publisher(const session::AppState& state, std::int64_t channel_id);

}  // namespace qm::handlers
