#include "http/avatars.hpp"

#include "http/http_state.hpp"
#include "http/multipart.hpp"
#include "http/responses.hpp"

namespace qm::http {

net::Task<net::Response> handle_avatar_upload(std::shared_ptr<HttpState> /*state*/, net::Request& request) {
  auto body = MultipartReader::open(request);
  if (!body) co_return std::move(body).error();
  co_return not_implemented();
}

net::Task<net::Response> handle_avatar_delete(std::shared_ptr<HttpState> /*state*/, net::Request& /*request*/) {
  co_return not_implemented();
}

net::Task<net::Response> handle_avatar_get(std::shared_ptr<HttpState> /*state*/, net::Request& /*request*/) {
  co_return not_implemented();
}

}  // namespace qm::http
