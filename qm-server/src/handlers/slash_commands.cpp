#include "handlers/slash_commands.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/webhooks.hpp"
#include "handlers/slash_actions.hpp"
#include "json/codec.hpp"
#include "logging/log.hpp"
#include "rich_content/http_client.hpp"
#include "rich_content/link_checks.hpp"
#include "rich_content/url.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/spawn.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::handlers {

// The body of a webhook command's call, members in this order.
struct SlashWebhookBody {
  std::string content;
  std::string username;
};
QM_JSON_RECORD(SlashWebhookBody, QM_FIELD(content), QM_FIELD(username))

namespace {

Task<bool> command_grant_held(const SessionContext& session, db::Permission permission) {
  auto allowed = co_await db::check_permission(session.state.db, session.current_user->id, permission, std::nullopt);
  co_return allowed && *allowed;
}

// Whoever holds a webhook command's address can post there in the members'
// name: only those who may manage the commands see it.
Task<bool> may_see_webhook_urls(const SessionContext& session, bool gate_open) {
  if (gate_open) co_return true;
  const bool manager = co_await command_grant_held(session, db::Permission::ManageWebhooks);
  co_return manager;
}

// Scheme, host, port and path: the query and the user information may hold
// a secret of the endpoint and stay out of the log.
std::string webhook_url_for_log(const rich::Url& url) {
  std::string out = url.scheme() + "://" + url.host();
  if (url.port()) out += ":" + std::to_string(*url.port());
  out += url.path();
  return out;
}

// Frees the user's slot however the call ends.
class WebhookCallSlot {
 public:
  WebhookCallSlot(std::shared_ptr<session::CallsInFlight> calls, std::int64_t user_id)
      : calls_(std::move(calls)), user_id_(user_id) {}
  WebhookCallSlot(WebhookCallSlot&& other) noexcept : calls_(std::move(other.calls_)), user_id_(other.user_id_) {}
  WebhookCallSlot(const WebhookCallSlot&) = delete;
  WebhookCallSlot& operator=(const WebhookCallSlot&) = delete;
  WebhookCallSlot& operator=(WebhookCallSlot&&) = delete;
  ~WebhookCallSlot() {
    if (calls_) calls_->finish(user_id_);
  }

 private:
  std::shared_ptr<session::CallsInFlight> calls_;
  std::int64_t user_id_;
};

// The call of a Webhook command, a task of its own: its outcome reaches
// nobody; a failure is logged.
Task<void> trigger_slash_command_webhook(std::shared_ptr<session::OutgoingRequests> outgoing, rich::Url url,
                                         std::string arguments, std::string content_template,
                                         std::string username, WebhookCallSlot slot) {
  rich::HttpRequest request;
  request.method = "POST";
  request.url = url.href();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::encode(SlashWebhookBody{substitute_arguments(content_template, arguments), std::move(username)});
  request.timeout = outgoing->slash_webhook_timeout;
  // Every hop would have to be checked again; the endpoint is called as
  // configured or not at all.
  request.max_redirects = 0;
  request.max_body_bytes = 64 * 1024;
  auto call = [outgoing, request = std::move(request)] { return outgoing->client->fetch(request); };
  auto response = co_await runtime::run_blocking(*outgoing->pool, std::move(call));
  if (!response) {
    QM_WARN(log::kWs, "Slash command webhook call to {} failed: {}", webhook_url_for_log(url), response.error().message);
  } else if (response->status < 200 || response->status > 299) {
    QM_WARN(log::kWs, "Slash command webhook call to {} failed: HTTP status {}", webhook_url_for_log(url), response->status);
  }
}

// The Webhook kind: checks the address, starts the call and answers at once.
Task<void> run_webhook_command(SessionContext& session, const db::SlashCommandRow& command,
                               const std::string& arguments) {
  if (!command.webhook_url) co_return;
  // Arguments go into the address percent-encoded, so that they cannot
  // change its host, path or query beyond the placeholder's own component.
  const std::string target = substitute_arguments(*command.webhook_url, rich::percent_encode(arguments));
  auto url = rich::Url::parse(target);
  if (!url) {
    co_await reply_permission_error(session, std::string(kInvalidWebhookUrl));
    co_return;
  }
  if (!rich::is_public_http_url(*url)) {
    co_await reply_permission_error(session, std::string(kWebhookUrlBlocked));
    co_return;
  }
  auto outgoing = session.state.outgoing;
  const std::int64_t user_id = session.current_user->id;
  if (!outgoing->slash_webhook_calls->try_start(user_id, outgoing->slash_webhook_calls_per_user)) {
    co_await reply_permission_error(session, std::string(kTooManyWebhookCalls));
    co_return;
  }
  WebhookCallSlot slot(outgoing->slash_webhook_calls, user_id);
  // The caller is answered before the call is made and never learns its
  // outcome.
  {
    PermissionResponse out(PermissionResponse::SlashCommandExecuted{std::string(kWebhookTriggered)});
    co_await reply_permission(session, std::move(out));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto call = trigger_slash_command_webhook(outgoing, std::move(*url), arguments, command.response,
                                            session.current_user->username, std::move(slot));
  runtime::spawn_logged(executor, std::move(call), log::kWs, "slash command webhook");
}

// The command's required permission server-wide, else the gate. A name that
// is no permission opens the command to the gate alone.
Task<bool> may_run_command(const SessionContext& session, const db::SlashCommandRow& command, bool gate_open) {
  if (!command.required_permission) co_return true;
  if (auto permission = db::parse_permission(*command.required_permission)) {
    const bool allowed = co_await command_grant_held(session, *permission);
    if (allowed) co_return true;
  }
  co_return gate_open;
}

}  // namespace

std::string substitute_arguments(std::string_view text, std::string_view arguments) {
  if (arguments.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t at = text.find("{}");
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(arguments);
    text.remove_prefix(at + 2);
  }
  out.append(text);
  return out;
}

Task<void> handle_get_slash_commands(SessionContext& session, PermissionRequest::GetSlashCommands, bool gate_open) {
  auto read = [](db::Database& d) { return db::get_slash_commands(d); };
  auto rows = co_await db::run(session.state.db, std::move(read));
  if (!rows) {
    co_await reply_permission_error(session, rows.error().display());
    co_return;
  }
  std::vector<SlashCommand> commands = db::convert_slash_commands(*rows);
  const bool show_urls = co_await may_see_webhook_urls(session, gate_open);
  if (!show_urls) {
    for (SlashCommand& command : commands) command.webhook_url.reset();
  }
  PermissionResponse out(PermissionResponse::SlashCommands{std::move(commands)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_create_slash_command(SessionContext& session, PermissionRequest::CreateSlashCommand request, bool) {
  auto insert = [request = std::move(request)](db::Database& d) -> AppResult<void> {
    auto made = db::create_slash_command(d, request.name, request.description, request.command_type,
                                         request.response, request.webhook_url, request.required_permission);
    if (!made) return Err(std::move(made).error());
    return {};
  };
  const auto done = co_await db::run(session.state.db, std::move(insert));
  co_await reply_success_or_error(session, done);
}

Task<void> handle_delete_slash_command(SessionContext& session, PermissionRequest::DeleteSlashCommand request, bool) {
  auto remove = [command_id = request.command_id](db::Database& d) { return db::delete_slash_command(d, command_id); };
  const auto done = co_await db::run(session.state.db, std::move(remove));
  co_await reply_success_or_error(session, done);
}

Task<void> handle_execute_slash_command(SessionContext& session, PermissionRequest::ExecuteSlashCommand request,
                                        bool gate_open) {
  auto lookup = [name = request.command_name](db::Database& d) { return db::get_slash_command_by_name(d, name); };
  auto found = co_await db::run(session.state.db, std::move(lookup));
  if (!found) {
    co_await reply_permission_error(session, "Internal server error");
    co_return;
  }
  if (!*found) {
    co_await reply_permission_error(session, std::string(kCommandNotFound));
    co_return;
  }
  const db::SlashCommandRow& command = **found;
  const bool allowed = co_await may_run_command(session, command, gate_open);
  if (!allowed) {
    co_await reply_permission_error(session, std::string(kCommandDenied));
    co_return;
  }
  // The stored kind is compared exactly: any other text answers nothing.
  if (command.command_type == "Text") {
    PermissionResponse out(
        PermissionResponse::SlashCommandExecuted{substitute_arguments(command.response, request.arguments)});
    co_await reply_permission(session, std::move(out));
  } else if (command.command_type == "Action") {
    std::string text = co_await run_slash_action(session, command.response, request.arguments, gate_open);
    PermissionResponse out(PermissionResponse::SlashCommandExecuted{std::move(text)});
    co_await reply_permission(session, std::move(out));
  } else if (command.command_type == "Webhook") {
    co_await run_webhook_command(session, command, request.arguments);
  }
}

}  // namespace qm::handlers
