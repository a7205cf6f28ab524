/*
 * Stores webhooks and slash commands. A webhook token is a random UUID that create_webhook returns
 * once, and only its password hash is kept. verify_webhook_token therefore reads every stored hash
 * and checks the token against each in turn, on the hashing pool, until one matches. Hashing and
 * verifying run through run_blocking, and coroutine database work through run, so no connection is
 * held while hashing. Command types are stored as text names: slash_command_type_name writes them
 * and convert_slash_commands reads them back.
 */
#include "db/webhooks.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "crypto/passwords.hpp"
#include "db/run.hpp"
#include "db/time_text.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {
namespace {

// One row as verify_webhook_token needs it: the hash to check a token against, and the target to
// return on a match.
struct StoredWebhook {
  std::string hashed_token;
  WebhookTarget target;
};

// Reads the webhooks of every channel. The indexes follow the SELECT: 2 is the hash, 1 the name, 3
// the channel and 4 the creator.
AppResult<std::vector<StoredWebhook>> read_stored_webhooks(Database& db) {
  return db.with_connection([](Connection& connection) -> AppResult<std::vector<StoredWebhook>> {
    auto stmt = connection.prepare("SELECT id, name, hashed_token, channel_id, creator_id FROM webhooks");
    if (!stmt) return Err(std::move(stmt).error());
    return stmt->fetch_all([](const Statement& row) {
      return StoredWebhook{row.get_text(2), WebhookTarget{row.get_text(1), row.get_int64(3), row.get_int64(4)}};
    });
  });
}

// The positions match the SELECT that get_slash_command_by_name and get_slash_commands share.
SlashCommandRow read_command(const Statement& row) {
  SlashCommandRow command;
  command.id = row.get_int64(0);
  command.name = row.get_text(1);
  command.description = row.get_text(2);
  command.command_type = row.get_text(3);
  command.response = row.get_text(4);
  command.webhook_url = row.get_optional_text(5);
  command.required_permission = row.get_optional_text(6);
  return command;
}

}  // namespace

AppResult<std::string> new_webhook_token() {
  try {
    // Boost's generator reads the operating system's secure random source
    // and sets the version and variant bits.
    return boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& failure) {
    // The generator's exception becomes an Other error that carries its text.
    return Err(AppError::other(std::string("Token generation failed: ") + failure.what()));
  }
}

boost::asio::awaitable<AppResult<std::string>> create_webhook(std::shared_ptr<Database> db, std::string name,
                                                              std::int64_t channel_id, std::int64_t creator_id) {
  // The token is made before any hashing, and the plain text is kept only to be returned, since
  // just its hash is stored.
  auto token = new_webhook_token();
  if (!token) co_return Err(std::move(token).error());
  // Lambdas that own strings are named before the co_await: g++ 12 destroys
  // a temporary one twice there.
  auto hash_job = [plain = *token] { return hash_password(plain); };
  auto hashed = co_await runtime::run_blocking(db->hashing_pool(), std::move(hash_job));
  // A hashing failure is reported as an Auth error, not a Database one.
  if (!hashed) co_return Err(AppError::auth("Hashing failed: " + hashed.error().text()));
  // The job owns its name and hash by moving them in, so it needs nothing from this frame once run
  // takes it.
  auto insert_job = [name = std::move(name), hash = std::move(*hashed), channel_id,
                     creator_id](Database& d) -> AppResult<void> {
    return d.with_connection([&](Connection& connection) -> AppResult<void> {
      auto done = connection.execute(
          "INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) VALUES (?, ?, ?, ?, ?)", name,
          hash, channel_id, creator_id, now_time_text());
      if (!done) return Err(std::move(done).error());
      return {};
    });
  };
  auto stored = co_await run(db, std::move(insert_job));
  // If the insert fails the token is dropped, so a caller never holds a token without a stored
  // row.
  if (!stored) co_return Err(std::move(stored).error());
  co_return std::move(*token);
}

AppResult<std::vector<WebhookInfo>> get_webhooks(Database& db, std::int64_t channel_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<WebhookInfo>> {
    // Newest first.
    auto stmt =
        connection.prepare("SELECT id, name, created_at FROM webhooks WHERE channel_id = ? ORDER BY created_at DESC");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(channel_id);
    return stmt->fetch_all([](const Statement& row) -> AppResult<WebhookInfo> {
      auto created_at = row.get_time(2);
      // One created_at that does not parse fails the whole list.
      if (!created_at) return Err(std::move(created_at).error());
      return WebhookInfo{row.get_int64(0), row.get_text(1), *created_at};
    });
  });
}

AppResult<void> delete_webhook(Database& db, std::int64_t webhook_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // An unknown id deletes nothing and still succeeds.
    auto done = connection.execute("DELETE FROM webhooks WHERE id = ?", webhook_id);
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

boost::asio::awaitable<AppResult<std::optional<WebhookTarget>>> verify_webhook_token(std::shared_ptr<Database> db,
                                                                                     std::string token) {
  // One snapshot of the table; no connection is held while hashing.
  auto stored = co_await run(db, [](Database& d) { return read_stored_webhooks(d); });
  if (!stored) co_return Err(std::move(stored).error());
  // The cost grows with the table: one verification per stored webhook until a match, and all of
  // them when none matches.
  for (auto& webhook : *stored) {
    // A hash that is not a PHC string is skipped, so one bad row does not fail every check.
    if (phc_string_error(webhook.hashed_token)) continue;
    // The references stay valid across the co_await because webhook and token live in this
    // coroutine's frame.
    bool matches = co_await runtime::run_blocking(
        db->hashing_pool(), [&webhook, &token] { return verify_password(webhook.hashed_token, token); });
    // The first matching row in read order wins.
    if (matches) co_return std::optional<WebhookTarget>(std::move(webhook.target));
  }
  co_return std::optional<WebhookTarget>();
}

std::string_view slash_command_type_name(SlashCommandType type) {
  switch (type) {
    case SlashCommandType::Text:
      return "Text";
    case SlashCommandType::Webhook:
      return "Webhook";
    case SlashCommandType::Action:
      return "Action";
  }
  // Reached only for a value outside the three enumerators, which is stored as Text.
  return "Text";
}

AppResult<std::int64_t> create_slash_command(Database& db, std::string_view name, std::string_view description,
                                             SlashCommandType type, std::string_view response,
                                             const std::optional<std::string>& webhook_url,
                                             const std::optional<std::string>& required_permission) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::int64_t> {
    auto done = connection.execute(
        "INSERT INTO slash_commands (name, description, command_type, response, webhook_url, required_permission, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        name, description, slash_command_type_name(type), response, webhook_url, required_permission, now_time_text());
    if (!done) return Err(std::move(done).error());
    // The same connection, so that the id is that of this very insert.
    return connection.last_insert_rowid();
  });
}

AppResult<void> delete_slash_command(Database& db, std::int64_t command_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    auto done = connection.execute("DELETE FROM slash_commands WHERE id = ?", command_id);
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

AppResult<std::optional<SlashCommandRow>> get_slash_command_by_name(Database& db, std::string_view name) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<SlashCommandRow>> {
    auto stmt = connection.prepare(
        "SELECT id, name, description, command_type, response, webhook_url, required_permission FROM slash_commands "
        "WHERE name = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(name);
    // Empty when no command has the name.
    return stmt->fetch_optional(read_command);
  });
}

AppResult<std::vector<SlashCommandRow>> get_slash_commands(ConnectionSource db) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<SlashCommandRow>> {
    auto stmt = connection.prepare(
        "SELECT id, name, description, command_type, response, webhook_url, required_permission FROM slash_commands "
        "ORDER BY name ASC");
    if (!stmt) return Err(std::move(stmt).error());
    return stmt->fetch_all(read_command);
  });
}

std::vector<SlashCommand> convert_slash_commands(const std::vector<SlashCommandRow>& rows, DateTime now) {
  std::vector<SlashCommand> commands;
  commands.reserve(rows.size());
  for (const auto& row : rows) {
    SlashCommand command;
    command.id = row.id;
    command.name = row.name;
    command.description = row.description;
    // Any other stored text, including "Text", becomes Text.
    command.command_type = row.command_type == "Webhook"  ? SlashCommandType::Webhook
                           : row.command_type == "Action" ? SlashCommandType::Action
                                                          : SlashCommandType::Text;
    command.response = row.response;
    command.webhook_url = row.webhook_url;
    command.required_permission = row.required_permission;
    // The rows carry no creation time, so every command gets the `now` passed in.
    command.created_at = now;
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace qm::db
