/*
 * Answers the three webhook requests with one store call each, replying with a permission response
 * or with the store error's display text. Listing and deletion run a lambda through db::run.
 * Creation awaits db::create_webhook directly, with the session's current user as the creator.
 */
#include "handlers/webhooks.hpp"

#include <string>
#include <utility>
#include <vector>

#include "db/run.hpp"
#include "db/webhooks.hpp"

namespace qm::handlers {

Task<void> handle_get_webhooks(SessionContext& session, PermissionRequest::GetWebhooks request, bool) {
  // Captures only the channel id by value, so the job owns everything it needs while the store
  // runs it.
  auto read = [channel_id = request.channel_id](db::Database& d) { return db::get_webhooks(d, channel_id); };
  auto webhooks = co_await db::run(session.state.db, std::move(read));
  if (!webhooks) {
    co_await reply_permission_error(session, webhooks.error().display());
    co_return;
  }
  std::vector<WebhookEntry> entries;
  entries.reserve(webhooks->size());
  // Moves each name out of the store's rows, which are not read again after this loop.
  for (db::WebhookInfo& webhook : *webhooks)
    entries.emplace_back(webhook.id, std::move(webhook.name), webhook.created_at);
  PermissionResponse out(PermissionResponse::Webhooks{std::move(entries)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_create_webhook(SessionContext& session, PermissionRequest::CreateWebhook request, bool) {
  // The name is stored exactly as sent: the creator chose it.
  auto token = co_await db::create_webhook(session.state.db, std::move(request.name), request.channel_id,
                                           session.current_user->id);
  // A failed creation ends here with the error text, so no token is sent back in that case.
  if (!token) {
    co_await reply_permission_error(session, token.error().display());
    co_return;
  }
  PermissionResponse out(PermissionResponse::WebhookCreated{std::move(*token)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_delete_webhook(SessionContext& session, PermissionRequest::DeleteWebhook request, bool) {
  auto remove = [webhook_id = request.webhook_id](db::Database& d) { return db::delete_webhook(d, webhook_id); };
  const auto done = co_await db::run(session.state.db, std::move(remove));
  // One reply call covers both outcomes of the deletion.
  co_await reply_success_or_error(session, done);
}

}  // namespace qm::handlers
