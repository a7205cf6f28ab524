#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "base/datetime.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// Incoming webhooks, which let an outside program post into one channel with
// a secret token, and the slash commands members type in chat. Callers check
// rights; nothing here does.

// A new webhook token: a version-4 UUID in lower-case canonical text, from
// the operating system's secure random source.
AppResult<std::string> new_webhook_token();

// Creates the webhook and returns its token, the only time it is given out:
// only its Argon2id hash is stored. Hashing runs on the store's hashing pool.
// Auth "Hashing failed: ..." when it cannot be hashed (nothing is stored).
boost::asio::awaitable<AppResult<std::string>> create_webhook(std::shared_ptr<Database> db, std::string name,
                                                              std::int64_t channel_id, std::int64_t creator_id);

struct WebhookInfo {
  std::int64_t id = 0;
  std::string name;
  DateTime created_at;
  friend bool operator==(const WebhookInfo&, const WebhookInfo&) = default;
};
// The channel's webhooks, newest first.
AppResult<std::vector<WebhookInfo>> get_webhooks(Database& db, std::int64_t channel_id);
// An unknown id is no error.
AppResult<void> delete_webhook(Database& db, std::int64_t webhook_id);

// Where a message posted with a token goes, and in whose name.
struct WebhookTarget {
  std::string name;
  std::int64_t channel_id = 0;
  std::int64_t creator_id = 0;
  friend bool operator==(const WebhookTarget&, const WebhookTarget&) = default;
};
// The webhook whose stored hash `token` matches, trying them in table order
// (one Argon2id run each, on the hashing pool); none when no webhook matches.
// Only a failed read is an error.
boost::asio::awaitable<AppResult<std::optional<WebhookTarget>>> verify_webhook_token(std::shared_ptr<Database> db,
                                                                                     std::string token);

// A slash command as stored; `command_type` is the stored text.
struct SlashCommandRow {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::string command_type;
  std::string response;
  std::optional<std::string> webhook_url;
  std::optional<std::string> required_permission;
  friend bool operator==(const SlashCommandRow&, const SlashCommandRow&) = default;
};

// "Text", "Webhook" or "Action".
std::string_view slash_command_type_name(SlashCommandType type);

// The new command's id; a taken name fails with SQLite's own text.
AppResult<std::int64_t> create_slash_command(Database& db, std::string_view name, std::string_view description,
                                             SlashCommandType type, std::string_view response,
                                             const std::optional<std::string>& webhook_url,
                                             const std::optional<std::string>& required_permission);
// An unknown id is no error.
AppResult<void> delete_slash_command(Database& db, std::int64_t command_id);
// The command of exactly that name (case matters).
AppResult<std::optional<SlashCommandRow>> get_slash_command_by_name(Database& db, std::string_view name);
// Every command, names in byte order (capitals first).
AppResult<std::vector<SlashCommandRow>> get_slash_commands(ConnectionSource db);

// The commands as sent to clients: a type text other than exactly "Webhook"
// or "Action" reads as Text, and `created_at` is the time of this call, the
// same for the whole list (the creation time is not kept for clients).
std::vector<SlashCommand> convert_slash_commands(const std::vector<SlashCommandRow>& rows,
                                                 DateTime now = DateTime::now());

}  // namespace qm::db
