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

// The author name of a webhook message: the caller's `username` when given
// (an empty one too), else the webhook's name; "Webhook Bot" when that is
// empty.
std::string webhook_author_name(const std::optional<std::string>& username, const std::string& webhook_name);

// In this order: the body read as a WebhookPayload, the caller address's
// rate limit, the Bearer token and its check against the stored webhooks,
// the message-length limit in UTF-8 bytes, link previews, the stored bot
// message, Chat on the channel's broadcast when one exists, and 200 with an
// empty body.
net::Task<net::Response> handle_webhook(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
