#pragma once

// Edits of one's own messages, and deletions by the author or an administrator.

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// Only the author may edit; the new text is stored as sent, without the
// intake's checks, and its readers get MessageEdited.
Task<void> handle_edit_message(SessionContext& session, ClientMessage::EditMessage request);
// The author or a holder of admin_access may delete; anyone else, and a
// message that does not exist, gets no answer. Readers get MessageDeleted.
Task<void> handle_delete_message(SessionContext& session, ClientMessage::DeleteMessage request);

}  // namespace qm::handlers
