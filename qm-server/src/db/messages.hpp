#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "base/app_error.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// Chat messages (channel and direct alike) with their attachment records,
// history pages read backwards, and reactions. The store checks no rights:
// only edits and deletions refuse anyone but the author.

inline constexpr std::string_view kEditRefused = "Message not found or you don't have permission to edit it";
inline constexpr std::string_view kDeleteRefused = "Message not found or you don't have permission to delete it";

// What a new message is stored with. A direct message names `recipient_id`
// and no channel, a channel message the reverse; callers keep to that.
struct NewMessage {
  std::string content;
  std::int64_t user_id = 0;
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> recipient_id;
  std::optional<std::vector<RichContent>> rich_content;
  // The ids they carry are not stored; each row gets its own.
  std::optional<std::vector<Attachment>> attachments;
  std::optional<std::vector<std::int64_t>> mentions;
  bool is_bot = false;
  // The author name a webhook message shows instead of its creator's.
  std::optional<std::string> name_override;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> parent_author;
  std::optional<std::string> parent_content;
  // "all" marks a message addressed to everyone in its channel.
  std::optional<std::string> broadcast_mention;
};

// Stores the message and its attachments (all rows or none) through the
// store's message writer (db/message_writer.hpp) and returns it complete:
// `attachments` is the list as stored (empty rather than absent when there
// were none), `rich_content` the given list. Blocks until the transaction
// that holds it has committed; the calling thread may do the writing.
// Coroutines use db::store_message instead, which holds no thread meanwhile.
AppResult<Message> save_message_ext(Database& db, const NewMessage& message);
// The same for chat messages, which never carry a name override.
AppResult<Message> save_message(Database& db, NewMessage message);

// The rows of one new message, written on a connection with a transaction
// (or savepoint) open, which the caller commits; `now` is its time.
AppResult<Message> insert_message(Connection& connection, const NewMessage& message, DateTime now);

struct ReplyQuote {
  std::string author;  // display name, else username, of the quoted author
  std::string content;
  friend bool operator==(const ReplyQuote&, const ReplyQuote&) = default;
};

// The quote a reply to `parent_id` carries; an error when there is no such
// message (callers store the reply without a quote then).
AppResult<ReplyQuote> get_reply_quote(Database& db, std::int64_t parent_id);

// Replaces the text of `message_id` when `user_id` wrote it, and returns the
// message with the new text and `updated_at`; rich content, mentions and the
// broadcast mark are left out of the result (they stay stored). Permission
// kEditRefused when there is no such message of that author, also when it was
// deleted while the edit ran.
AppResult<Message> edit_message(Database& db, std::int64_t message_id, std::int64_t user_id,
                                std::string_view new_content);

// Deletes `message_id` with its attachment rows when `user_id` wrote it
// (Permission kDeleteRefused otherwise). Reactions go with it; replies keep
// their quote and lose their parent id. Files on disk are not touched.
AppResult<void> delete_message(Database& db, std::int64_t message_id, std::int64_t user_id);

// One message without its attachments and reactions (both absent).
AppResult<std::optional<Message>> get_message_by_id(Database& db, std::int64_t message_id);

// Who wrote a message and where updates about it go.
struct MessageTarget {
  std::int64_t user_id = 0;
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> recipient_id;
  friend bool operator==(const MessageTarget&, const MessageTarget&) = default;
};
AppResult<std::optional<MessageTarget>> get_message_target(Database& db, std::int64_t message_id);

// An unknown id is no error.
AppResult<void> set_message_pinned(Database& db, std::int64_t message_id, bool pinned);

// Every message and attachment row, in one transaction.
AppResult<void> clear_all_messages(Database& db);

// The message columns (and the author's) of one row, read by column name so
// that every select of the store maps through one rule.
struct MessageRow {
  std::int64_t id = 0;
  std::string content;
  std::int64_t user_id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> avatar_color;
  std::optional<std::string> accent_color;
  std::optional<std::string> name_override;
  DateTime created_at;
  std::optional<DateTime> updated_at;
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> recipient_id;
  std::optional<std::string> rich_content;
  bool is_bot = false;
  std::optional<std::int64_t> parent_id;
  std::optional<std::string> parent_author;
  std::optional<std::string> parent_content;
  std::optional<std::string> mentions;
  bool is_pinned = false;
  std::optional<std::string> broadcast_mention;
};

// Reads the columns the current row has; an unreadable time is an error.
AppResult<MessageRow> read_message_row(const Statement& row);

// The Message of a row: a name override hides the author's own name, avatar
// and colours; a JSON column that does not parse and a broadcast mark other
// than "all" read as absent; empty lists become absent.
Message row_to_message(const MessageRow& row, std::vector<Attachment> attachments, std::vector<Reaction> reactions);

// ---- history and reactions ---------------------------------------------------

// Messages oldest first and whether older ones remain. Without `before_id`
// `has_more` says the conversation holds more than `limit` messages; with it,
// that any message older than `before_id` exists, so a client paging back
// stops after the first empty page.
struct HistoryPage {
  std::vector<Message> messages;
  bool has_more = false;
};

// A page of the newest messages of a channel (older than `before_id` when
// given), by message id, so that pages never skip or repeat a message.
AppResult<HistoryPage> get_channel_history(Database& db, std::int64_t channel_id, std::optional<std::int64_t> before_id,
                                           std::int64_t limit);
// The same for the direct messages between two users, either way.
AppResult<HistoryPage> get_private_history(Database& db, std::int64_t user_id, std::int64_t other_user_id,
                                           std::optional<std::int64_t> before_id, std::int64_t limit);

using AttachmentMap = std::unordered_map<std::int64_t, std::vector<Attachment>>;
using ReactionMap = std::unordered_map<std::int64_t, std::vector<Reaction>>;

// The attachments, and the reactions grouped by emoji, of many messages at
// once; a message with none has no entry. A failed read gives an empty map.
AttachmentMap get_attachments_for_messages(Database& db, const std::vector<std::int64_t>& message_ids);
ReactionMap get_reactions_for_messages(Database& db, const std::vector<std::int64_t>& message_ids);

// Giving the same emoji twice keeps one; removing one never given is no error.
AppResult<void> add_reaction(Database& db, std::int64_t message_id, std::int64_t user_id, std::string_view emoji);
AppResult<void> remove_reaction(Database& db, std::int64_t message_id, std::int64_t user_id, std::string_view emoji);

// One entry per emoji with its users in row order; `reacted` is never set.
AppResult<std::vector<Reaction>> get_message_reactions(Database& db, std::int64_t message_id);

}  // namespace qm::db
