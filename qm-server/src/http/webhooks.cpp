// Budget per accepted post: one Argon2id run per stored webhook until one
// matches (tens of milliseconds each, on the store's hashing pool, at most
// `webhook_check_slots` requests at once), three trips to the store's
// threads (the webhook rows, the length limit, the insert), one outgoing
// request per link on the outgoing-request threads, and one publish. No
// network thread waits on any of it.

#include "http/webhooks.hpp"

#include <cstdint>
#include <string_view>

#include "db/hot_values.hpp"
#include "db/messages.hpp"
#include "db/run.hpp"
#include "db/settings.hpp"
#include "db/store_message.hpp"
#include "db/webhooks.hpp"
#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/json_body.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"
#include "session/outgoing_requests.hpp"
#include "session/registry.hpp"

namespace qm::http {
namespace {

constexpr std::uint64_t kDefaultWebhookLengthLimit = 4000;

// A missing, unreadable or malformed setting means the default, silently.
std::uint64_t webhook_length_limit(db::Database& db) {
  auto stored = db::get_server_setting_cached(db, "max_message_length");
  if (!stored || !*stored) return kDefaultWebhookLengthLimit;
  return db::parse_setting_unsigned(**stored).value_or(kDefaultWebhookLengthLimit);
}

// The token checks of bad tokens cost as much as those of good ones; the
// permit keeps their number bounded, whatever the number of callers.
net::Task<AppResult<std::optional<db::WebhookTarget>>> check_webhook_token(const HttpState& state,
                                                                          std::string token) {
  runtime::AsyncSemaphore::Permit permit = co_await state.webhook_token_checks->acquire();
  co_return co_await db::verify_webhook_token(state.db, std::move(token));
}

// The stored message reaches the channel's live sessions when the channel
// has a broadcast; none is created for a channel nobody follows.
void publish_to_followers(const HttpState& state, std::int64_t channel_id, Message stored) {
  auto broadcast = state.channel_broadcasts->get(channel_id);
  if (!broadcast) return;
  (void)session::publish(*broadcast, ServerMessage{ServerMessage::Chat{std::move(stored)}});
}

}  // namespace

std::string webhook_author_name(const std::optional<std::string>& username, const std::string& webhook_name) {
  std::string name = username ? *username : webhook_name;
  if (name.empty()) name = "Webhook Bot";
  return name;
}

net::Task<net::Response> handle_webhook(std::shared_ptr<HttpState> state, net::Request& request) {
  auto payload = co_await read_json_body<WebhookPayload>(request);
  if (!payload) co_return std::move(payload).error();

  // Keyed by the peer's address alone: forwarded-for headers are the
  // caller's to invent.
  if (!state->webhook_limiter->check(request.remote.ip)) co_return json_error(429, "Rate limit exceeded");

  auto bearer = bearer_token(request.headers);
  if (!bearer) co_return json_error(401, "Missing Authorization header");

  std::string token(*bearer);
  auto target = co_await check_webhook_token(*state, std::move(token));
  if (!target) {
    QM_ERROR(log::kHttp, "verify_webhook_token DB error: {}", target.error().display());
    co_return json_error(500, "Internal server error");
  }
  if (!*target) co_return json_error(401, "Invalid webhook token");
  db::WebhookTarget webhook = std::move(**target);

  auto limit_job = [](db::Database& d) { return webhook_length_limit(d); };
  const std::uint64_t limit = co_await db::run(state->db, std::move(limit_job));
  if (payload->content.size() > limit)
    co_return json_error(400, "Message content exceeds limit of " + std::to_string(limit) + " characters");

  db::NewMessage row;
  row.content = std::move(payload->content);
  std::vector<RichContent> previews =
      co_await session::build_message_previews(state->outgoing, state->rich_content_regexes, row.content);
  if (!previews.empty()) row.rich_content = std::move(previews);
  row.user_id = webhook.creator_id;
  row.channel_id = webhook.channel_id;
  row.is_bot = true;
  row.name_override = webhook_author_name(payload->username, webhook.name);

  // Published by the store's writer, in id order with the chat messages.
  db::MessageStored publish = [state, channel_id = webhook.channel_id](const Message& stored) {
    publish_to_followers(*state, channel_id, stored);
  };
  auto storing = db::store_message(state->db, std::move(row), std::move(publish));
  auto saved = co_await std::move(storing);
  if (!saved) {
    QM_ERROR(log::kHttp, "save_message_ext (webhook) error: {}", saved.error().display());
    co_return json_error(500, "Internal server error");
  }
  co_return net::Response::empty(200);
}

}  // namespace qm::http
