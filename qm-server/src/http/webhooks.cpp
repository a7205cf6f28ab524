#include "http/webhooks.hpp"

#include "http/http_state.hpp"
#include "http/json_body.hpp"
#include "http/responses.hpp"

namespace qm::http {

net::Task<net::Response> handle_webhook(std::shared_ptr<HttpState> /*state*/, net::Request& request) {
  auto payload = co_await read_json_body<WebhookPayload>(request);
  if (!payload) co_return std::move(payload).error();
  co_return not_implemented();
}

}  // namespace qm::http
