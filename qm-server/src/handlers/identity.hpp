#pragma once

// A member's own profile: the display name (at most one change an hour) and
// the accent and avatar colours. A change is pushed to those who can see
// the member, from a task of its own.

#include <string_view>

#include "handlers/admin_replies.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

inline constexpr std::string_view kInvalidColor = "Invalid color format. Use #RRGGBB.";

// "#" and six hexadecimal digits of either case, nothing else.
bool is_valid_hex_color(std::string_view text);

Task<void> handle_update_identity(SessionContext& session, PermissionRequest::UpdateIdentity request, bool gate_open);
Task<void> handle_set_accent_color(SessionContext& session, PermissionRequest::SetAccentColor request,
                                   bool gate_open);
Task<void> handle_get_accent_color(SessionContext& session, PermissionRequest::GetAccentColor request,
                                   bool gate_open);
Task<void> handle_set_avatar_color(SessionContext& session, PermissionRequest::SetAvatarColor request,
                                   bool gate_open);
Task<void> handle_get_avatar_color(SessionContext& session, PermissionRequest::GetAvatarColor request,
                                   bool gate_open);

}  // namespace qm::handlers
