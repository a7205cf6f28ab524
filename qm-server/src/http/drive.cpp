#include "http/drive.hpp"

#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/json_body.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"

namespace qm::http {

net::Task<net::Response> handle_drive_list(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto user = co_await require_permission(query->token, state, db::Permission::DriveRead);
  if (!user) co_return std::move(user).error();
  co_return not_implemented();
}

net::Task<net::Response> handle_drive_create_folder(std::shared_ptr<HttpState> state, net::Request& request) {
  auto params = co_await read_json_body<DriveCreateFolderParams>(request);
  if (!params) co_return std::move(params).error();
  auto user = co_await require_permission(params->token, state, db::Permission::DriveWrite);
  if (!user) co_return std::move(user).error();
  co_return not_implemented();
}

net::Task<net::Response> handle_drive_delete(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto user = co_await require_permission(query->token, state, db::Permission::DriveManage);
  if (!user) co_return std::move(user).error();
  co_return not_implemented();
}

}  // namespace qm::http
