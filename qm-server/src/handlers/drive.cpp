/*
 * Serves the shared drive's requests. Each one first asks the store for the member's drive
 * permission: read to list, write to create a folder, manage to delete or rename. It then runs the
 * work through db::run and answers with a channel response carrying either an error text or the
 * affected folder's fresh listing. handle_drive_request is the entry the dispatcher calls, and it
 * reports whether the request belonged here. drive_item_parent works out from the item's id alone
 * which folder to list again after a delete or rename.
 */
#include "handlers/drive.hpp"

#include "db/drive.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "logging/log.hpp"

namespace qm::handlers {

namespace {

// Wraps a text as a ChannelResponse::Error, the form every refusal and failure here takes.
ServerMessage channel_error(std::string text) {
  return ServerMessage(ServerMessage::ChannelResponse{ChannelResponse(ChannelResponse::Error{std::move(text)})});
}

Task<bool> drive_granted(SessionContext& session, db::Permission permission) {
  auto answer = co_await db::check_permission(session.state.db, session.current_user->id, permission, std::nullopt);
  // A check that fails to run counts as a refusal, the same as a no.
  co_return answer && *answer;
}

Task<AppResult<std::vector<DriveItem>>> list_folder(SessionContext& session, std::optional<std::string> path) {
  auto list = [path = std::move(path)](db::Database& d) {
    // The string_view passed to the store points into the lambda's own copy of the path, so it
    // stays valid for the whole call.
    return db::list_drive_directory(d, path ? std::optional<std::string_view>(*path) : std::nullopt);
  };
  co_return co_await db::run(session.state.db, std::move(list));
}

// After a change: the folder's listing, or nothing when it cannot be read
// (the change stands).
Task<void> reply_listing(SessionContext& session, std::optional<std::string> path) {
  // `path` is copied rather than moved, because it is moved into the reply afterwards.
  auto items = co_await list_folder(session, path);
  if (!items) co_return;
  ServerMessage out = ServerMessage(ServerMessage::ChannelResponse{
      ChannelResponse(ChannelResponse::DriveList{std::move(path), std::move(*items)})});
  co_await session.reply(std::move(out));
}

}  // namespace

// Example: "docs/a.txt" gives "docs" and "a/b\\c" gives "a/b". A bare name, "/a" or "./a" give
// nothing, which stands for the root.
std::optional<std::string> drive_item_parent(std::string_view id) {
  // A trailing separator names the same item: "docs/" lies in the root.
  while (!id.empty() && (id.back() == '/' || id.back() == '\\')) id.remove_suffix(1);
  const auto last = id.find_last_of("/\\");
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view parent = id.substr(0, last);
  // An empty parent comes from a leading separator and "." from a relative start; both are treated
  // as the root.
  if (parent.empty() || parent == ".") return std::nullopt;
  return std::string(parent);
}

Task<bool> handle_drive_request(SessionContext& session, ChannelRequest& request) {
  if (auto* list = std::get_if<ChannelRequest::GetDriveList>(&request.value)) {
    co_await handle_get_drive_list(session, std::move(*list));
  } else if (auto* create = std::get_if<ChannelRequest::CreateDriveFolder>(&request.value)) {
    co_await handle_create_drive_folder(session, std::move(*create));
  } else if (auto* remove = std::get_if<ChannelRequest::DeleteDriveItem>(&request.value)) {
    co_await handle_delete_drive_item(session, std::move(*remove));
  } else if (auto* rename = std::get_if<ChannelRequest::RenameDriveItem>(&request.value)) {
    co_await handle_rename_drive_item(session, std::move(*rename));
  } else {
    // Any other request is left untouched, so the dispatcher can route it elsewhere.
    co_return false;
  }
  co_return true;
}

Task<void> handle_get_drive_list(SessionContext& session, ChannelRequest::GetDriveList request) {
  if (!co_await drive_granted(session, db::Permission::DriveRead)) {
    ServerMessage out = channel_error("Permission Denied: Drive Read required");
    co_await session.reply(std::move(out));
    co_return;
  }
  // Copied, since request.path is moved into the reply after a successful listing.
  std::optional<std::string> path = request.path;
  auto items = co_await list_folder(session, std::move(path));
  if (!items) {
    ServerMessage out = channel_error("Failed to list drive: " + items.error().display());
    co_await session.reply(std::move(out));
    co_return;
  }
  ServerMessage out = ServerMessage(ServerMessage::ChannelResponse{
      ChannelResponse(ChannelResponse::DriveList{std::move(request.path), std::move(*items)})});
  co_await session.reply(std::move(out));
}

Task<void> handle_create_drive_folder(SessionContext& session, ChannelRequest::CreateDriveFolder request) {
  if (!co_await drive_granted(session, db::Permission::DriveWrite)) {
    ServerMessage out = channel_error("Permission Denied: Drive Write required");
    co_await session.reply(std::move(out));
    co_return;
  }
  // The lambda holds copies, so request.parent_path is still available for the listing afterwards.
  auto create = [parent = request.parent_path, name = request.name](db::Database& d) {
    return db::create_drive_folder(d, parent ? std::optional<std::string_view>(*parent) : std::nullopt, name);
  };
  if (auto made = co_await db::run(session.state.db, std::move(create)); !made) {
    ServerMessage out = channel_error("Failed to create folder: " + made.error().display());
    co_await session.reply(std::move(out));
    co_return;
  }
  co_await reply_listing(session, std::move(request.parent_path));
}

Task<void> handle_delete_drive_item(SessionContext& session, ChannelRequest::DeleteDriveItem request) {
  if (!co_await drive_granted(session, db::Permission::DriveManage)) {
    ServerMessage out = channel_error("Permission Denied: Drive Manage role required");
    co_await session.reply(std::move(out));
    co_return;
  }
  // Computed from the id before the item is deleted; this parent folder is the one listed again
  // afterwards.
  std::optional<std::string> parent = drive_item_parent(request.id);
  auto remove = [id = request.id](db::Database& d) { return db::delete_drive_item(d, id); };
  if (auto removed = co_await db::run(session.state.db, std::move(remove)); !removed) {
    const std::string text = removed.error().display();
    // Only a failed delete is logged; the other failures here are only reported to the client.
    QM_ERROR(log::kWs, "Drive delete failed for '{}': {}", request.id, text);
    ServerMessage out = channel_error("Failed to delete item: " + text);
    co_await session.reply(std::move(out));
    co_return;
  }
  co_await reply_listing(session, std::move(parent));
}

Task<void> handle_rename_drive_item(SessionContext& session, ChannelRequest::RenameDriveItem request) {
  // Refused without a word.
  if (!co_await drive_granted(session, db::Permission::DriveManage)) co_return;
  // The listing sent afterwards is of the folder that held the old id, not of the new name.
  std::optional<std::string> parent = drive_item_parent(request.id);
  auto rename = [id = request.id, name = request.new_name](db::Database& d) {
    return db::rename_drive_item(d, id, name);
  };
  if (auto renamed = co_await db::run(session.state.db, std::move(rename)); !renamed) {
    ServerMessage out = channel_error("Failed to rename item: " + renamed.error().display());
    co_await session.reply(std::move(out));
    co_return;
  }
  co_await reply_listing(session, std::move(parent));
}

}  // namespace qm::handlers
