#pragma once

// Slash commands: administrators define them, every member lists them and
// runs them. A command answers with a text built from its template, calls an
// outside endpoint (the Webhook kind) or runs one of the built-in moderation
// actions (slash_actions.hpp).

#include <string>
#include <string_view>

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

inline constexpr std::string_view kCommandNotFound = "Command not found";
inline constexpr std::string_view kCommandDenied = "You don't have permission to use this command";
inline constexpr std::string_view kInvalidWebhookUrl = "Invalid webhook URL";
inline constexpr std::string_view kWebhookUrlBlocked = "Webhook URL is not allowed (internal addresses blocked)";
inline constexpr std::string_view kTooManyWebhookCalls = "Too many webhook calls in progress";
inline constexpr std::string_view kWebhookTriggered = "Webhook triggered";

// Every "{}" of `text` replaced by `arguments`; with empty arguments the
// text unchanged, its placeholders included.
std::string substitute_arguments(std::string_view text, std::string_view arguments);

Task<void> handle_get_slash_commands(SessionContext& session, PermissionRequest::GetSlashCommands request,
                                     bool gate_open);
Task<void> handle_create_slash_command(SessionContext& session, PermissionRequest::CreateSlashCommand request,
                                       bool gate_open);
Task<void> handle_delete_slash_command(SessionContext& session, PermissionRequest::DeleteSlashCommand request,
                                       bool gate_open);
// Makes its own permission test: the command's required permission,
// server-wide, else the gate.
Task<void> handle_execute_slash_command(SessionContext& session, PermissionRequest::ExecuteSlashCommand request,
                                        bool gate_open);

}  // namespace qm::handlers
