#pragma once

// Incoming-webhook management: list, create and delete the webhooks through
// which outside programs post into a channel. The dispatch has already let
// the request through (the gate, or manage_webhooks); a refusal there is
// silent. A new token is shown to its creator once and stored only hashed.

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_get_webhooks(SessionContext& session, PermissionRequest::GetWebhooks request, bool gate_open);
Task<void> handle_create_webhook(SessionContext& session, PermissionRequest::CreateWebhook request, bool gate_open);
Task<void> handle_delete_webhook(SessionContext& session, PermissionRequest::DeleteWebhook request, bool gate_open);

}  // namespace qm::handlers
