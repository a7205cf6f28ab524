/*
 * Handles the drive's HTTP listing, folder creation and deletion. Each handler reads its inputs
 * first, then checks the token for a drive permission before it touches the store. The listing has
 * a shortcut for repeated callers through admitted_at_once, and it serves the copy that
 * state->drive_listings keeps when there is one; otherwise it awaits a fresh listing from it.
 * Store failures are logged and answered 500 with a fixed message.
 */
#include "http/drive.hpp"

#include "db/drive.hpp"
#include "db/run.hpp"
#include "http/drive_listings.hpp"
#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/json_body.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"

namespace qm::http {

namespace {

// Borrows the string inside the optional, so the view is valid only while that optional lives;
// here it is the create lambda's own captured copy.
std::optional<std::string_view> drive_parent_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

net::Task<net::Response> handle_drive_list(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  // A repeated listing: the thread's own pass and copy, no coroutine below this one.
  if (!admitted_at_once(*state, query->token, db::Permission::DriveRead)) {
    auto user = co_await require_permission(query->token, state, db::Permission::DriveRead);
    if (!user) co_return std::move(user).error();
  }
  // A kept listing is returned without a store call.
  if (std::optional<std::string> kept = state->drive_listings.kept(*state->db, query->parent_id)) {
    co_return net::Response::text(200, std::move(*kept), "application/json");
  }
  // parent_id is moved in only after kept has finished reading it.
  auto listing = state->drive_listings.list(state->db, std::move(query->parent_id));
  AppResult<std::string> body = co_await std::move(listing);
  if (!body) {
    QM_ERROR(log::kHttp, "list_drive_directory error: {}", body.error().display());
    co_return json_error(500, "Internal server error");
  }
  co_return net::Response::text(200, std::move(*body), "application/json");
}

net::Task<net::Response> handle_drive_create_folder(std::shared_ptr<HttpState> state, net::Request& request) {
  auto params = co_await read_json_body<DriveCreateFolderParams>(request);
  if (!params) co_return std::move(params).error();
  auto user = co_await require_permission(params->token, state, db::Permission::DriveWrite);
  if (!user) co_return std::move(user).error();

  // Moved into the lambda, so the store job owns its strings.
  auto create = [parent_id = std::move(params->parent_id), name = std::move(params->name)](db::Database& d) {
    return db::create_drive_folder(d, drive_parent_view(parent_id), name);
  };
  auto created = co_await db::run(state->db, std::move(create));
  if (!created) {
    QM_ERROR(log::kHttp, "create_drive_folder error: {}", created.error().display());
    co_return json_error(500, "Internal server error");
  }
  co_return json_response(200, JsonObject().string("status", "success"));
}

net::Task<net::Response> handle_drive_delete(std::shared_ptr<HttpState> state, net::Request& request) {
  // A missing id parameter gives an empty id, which is still passed to the store.
  const std::string* found = request.params.find("id");
  std::string id = found != nullptr ? *found : std::string();
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto user = co_await require_permission(query->token, state, db::Permission::DriveManage);
  if (!user) co_return std::move(user).error();

  auto remove = [id = std::move(id)](db::Database& d) { return db::delete_drive_item(d, id); };
  auto removed = co_await db::run(state->db, std::move(remove));
  if (!removed) {
    QM_ERROR(log::kHttp, "delete_drive_item error: {}", removed.error().display());
    // Deletion errors are answered in plain text, unlike the JSON errors of the other two
    // handlers.
    co_return plain_text(500, "Internal server error");
  }
  // A successful deletion carries no body.
  co_return net::Response::empty(200);
}

}  // namespace qm::http
