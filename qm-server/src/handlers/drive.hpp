#pragma once

// Server Drive requests over the WebSocket: listing a folder, creating a
// folder, deleting and renaming an item. Only the requesting session hears
// the outcome; the file work runs on the store's blocking threads.

#include <optional>
#include <string>
#include <string_view>

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

// Handles the request when it is one of the four drive requests; false
// (nothing done) for any other channel request.
Task<bool> handle_drive_request(SessionContext& session, ChannelRequest& request);

Task<void> handle_get_drive_list(SessionContext& session, ChannelRequest::GetDriveList request);
Task<void> handle_create_drive_folder(SessionContext& session, ChannelRequest::CreateDriveFolder request);
Task<void> handle_delete_drive_item(SessionContext& session, ChannelRequest::DeleteDriveItem request);
Task<void> handle_rename_drive_item(SessionContext& session, ChannelRequest::RenameDriveItem request);

// The folder an item id lies in, written as in the id: the id without its
// last component ("/" and "\" both separate). Absent for the root.
std::optional<std::string> drive_item_parent(std::string_view id);

}  // namespace qm::handlers
