#include "http/drive_transfer.hpp"

#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/multipart.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"

namespace qm::http {

net::Task<net::Response> handle_drive_upload(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto body = MultipartReader::open(request);
  if (!body) co_return std::move(body).error();
  auto user = co_await require_permission(query->token, state, db::Permission::DriveWrite);
  if (!user) co_return std::move(user).error();
  co_return not_implemented();
}

net::Task<net::Response> handle_drive_download(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto user = co_await require_permission(query->token, state, db::Permission::DriveRead);
  if (!user) co_return std::move(user).error();
  co_return not_implemented();
}

}  // namespace qm::http
