#include "http/files.hpp"

#include "http/http_state.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"

namespace qm::http {

net::Task<net::Response> handle_file_get(std::shared_ptr<HttpState> /*state*/, net::Request& request) {
  auto query = TokenQuery::read(request);
  if (!query) co_return std::move(query).error();
  co_return not_implemented();
}

}  // namespace qm::http
