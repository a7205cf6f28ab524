#pragma once

// POST "/api/webhooks": outside programs post a bot message into a channel.

#include <memory>
#include <optional>
#include <string>

#include "network/http_message.hpp"
#include "json/codec.hpp"

namespace qm::http {

struct HttpState;

// The request body, as an object or a two-element array in this order.
struct WebhookPayload {
  std::string content;
  std::optional<std::string> username;  // absent or null: the webhook's name
};
QM_JSON_RECORD(WebhookPayload, QM_FIELD(content), QM_FIELD(username))

net::Task<net::Response> handle_webhook(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
