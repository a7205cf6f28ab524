/*
 * Stores, edits, deletes and reads chat messages on connections the Database hands out, together
 * with the attachment and reaction rows that belong to them. Single reads and updates run inside
 * db.with_connection. Deletions and clearing run inside db.begin() transactions. New messages go
 * through the database's message writer, and insert_message writes their rows on a connection the
 * caller has already opened a transaction on. Every select of message rows is mapped by
 * read_message_row, which matches columns by name, and then by row_to_message; history pages then
 * fetch their attachments and reactions in chunked IN lists on the same connection.
 */
#include "db/messages.hpp"

#include <algorithm>
#include <limits>

#include "db/time_text.hpp"

namespace qm::db {
namespace {


// The columns of every full message select, author columns included.
#define QM_MESSAGE_COLUMNS                                                                                 \
  "m.id, m.content, m.user_id, u.username, u.display_name, u.avatar_url, u.avatar_color, u.accent_color, " \
  "m.name_override, m.created_at, m.updated_at, m.channel_id, m.recipient_id, m.rich_content, m.is_bot, "  \
  "m.parent_id, m.parent_author, m.parent_content, m.mentions, m.is_pinned, m.broadcast_mention"

// Message ids bound into one IN list at most, well under SQLite's limit of
// bound parameters.
constexpr std::size_t kIdsPerStatement = 500;

// Returns `count` comma-separated question marks, so placeholders(3) gives "?, ?, ?". Zero gives
// an empty string, which for_each_row_of_ids never asks for because each of its chunks holds at
// least one id.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += '?';
  }
  return text;
}

// Runs `select_in`, a select ending in "IN (", completed with the ids in
// chunks, and hands every row to on_row; false when a statement failed.
template <class OnRow>
bool for_each_row_of_ids(Connection& connection, std::string_view select_in,
                         const std::vector<std::int64_t>& ids, OnRow on_row) {
  // Walks the ids in chunks of kIdsPerStatement: 1200 ids run three statements, with 500, 500 and
  // 200 placeholders. An empty id list runs no statement and returns true. Each chunk prepares its
  // own statement, since a shorter last chunk needs different text.
  for (std::size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
    const std::size_t count = std::min(kIdsPerStatement, ids.size() - first);
    auto stmt = connection.prepare(std::string(select_in) + placeholders(count) + ")");
    if (!stmt) return false;
    // SQLite numbers its parameters from 1, so chunk position i binds at i + 1.
    for (std::size_t i = 0; i < count; ++i) stmt->bind_at(static_cast<int>(i + 1), ids[first + i]);
    for (;;) {
      auto row = stmt->step();
      // A failed step ends the whole walk, but rows already handed to on_row stay where they went.
      // Each caller decides what to do with that partial result.
      if (!row) return false;
      if (!*row) break;
      on_row(*stmt);
    }
  }
  return true;
}

// Reads six columns starting at `first`: id, filename, file_type, size, url and thumbnail_url.
// attachments_for passes 1 because its column 0 is the message id, while insert_message passes 0.
// The stored size is read as a signed 64-bit integer and cast to unsigned.
Attachment read_attachment(const Statement& row, int first) {
  Attachment attachment;
  attachment.id = row.get_int64(first);
  attachment.filename = row.get_text(first + 1);
  attachment.file_type = row.get_text(first + 2);
  attachment.size = static_cast<std::uint64_t>(row.get_int64(first + 3));
  attachment.url = row.get_text(first + 4);
  attachment.thumbnail_url = row.get_optional_text(first + 5);
  return attachment;
}

// Groups attachments by message id, so a message without attachments gets no entry. Within one
// message the attachments come in whatever order SQLite returns the rows, since this select has no
// ORDER BY.
AttachmentMap attachments_for(Connection& connection, const std::vector<std::int64_t>& ids) {
  AttachmentMap map;
  const bool read = for_each_row_of_ids(
      connection,
      "SELECT message_id, id, filename, file_type, size, url, thumbnail_url FROM attachments "
      "WHERE message_id IN (",
      ids, [&](const Statement& row) { map[row.get_int64(0)].push_back(read_attachment(row, 1)); });
  // A partial answer would show a message without attachments it has.
  if (!read) map.clear();
  return map;
}

// Groups (emoji, user id) rows by emoji, in order of each emoji's first row.
class ReactionGrouper {
 public:
  // A linear search for the emoji keeps the groups in the order each emoji first appeared. After
  // every add, count equals the number of user ids. A new group starts with `reacted` false, and
  // nothing here changes it. The same user added twice under one emoji is listed twice.
  void add(std::string emoji, std::int64_t user_id) {
    auto found = std::find_if(reactions_.begin(), reactions_.end(),
                              [&](const Reaction& reaction) { return reaction.emoji == emoji; });
    if (found == reactions_.end()) {
      reactions_.push_back(Reaction{std::move(emoji), 0, {}, false});
      found = reactions_.end() - 1;
    }
    found->user_ids.push_back(user_id);
    found->count = static_cast<std::int32_t>(found->user_ids.size());
  }
  // Moves the groups out and leaves nothing of use behind, so call it once per grouper.
  std::vector<Reaction> take() { return std::move(reactions_); }

 private:
  std::vector<Reaction> reactions_;
};

// Groups reaction rows by message, then by emoji. On a failed read the partly filled groups are
// dropped and the map comes back empty, as in attachments_for.
ReactionMap reactions_for(Connection& connection, const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, ReactionGrouper> groups;
  const bool read = for_each_row_of_ids(
      connection, "SELECT message_id, emoji, user_id FROM message_reactions WHERE message_id IN (", ids,
      [&](const Statement& row) { groups[row.get_int64(0)].add(row.get_text(1), row.get_int64(2)); });
  ReactionMap map;
  if (!read) return map;
  for (auto& [message_id, grouper] : groups) map.emplace(message_id, grouper.take());
  return map;
}

// Runs the count and the page select, then fills in attachments and
// reactions, all on one connection. The count never reads the whole
// conversation: with a cursor it only asks whether one older message exists,
// without one it stops at one past a page.
AppResult<HistoryPage> read_history(Connection& connection, Statement count, Statement page, bool has_before,
                                    std::int64_t limit) {
  // With a cursor the count is an EXISTS and gives 0 or 1; without one it counts at most limit + 1
  // rows. A missing row reads as zero.
  auto counted = count.fetch_optional([](const Statement& row) { return row.get_int64(0); });
  if (!counted) return Err(std::move(counted).error());
  std::int64_t older = counted->value_or(0);
  HistoryPage result;
  // Without a cursor and with limit 50, a count capped at 51 gives 51 > 50, so has_more is true. A
  // conversation of exactly 50 messages gives false.
  result.has_more = has_before ? older > 0 : older > limit;

  auto rows = page.fetch_all([](const Statement& row) { return read_message_row(row); });
  if (!rows) return Err(std::move(rows).error());

  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(row.id);
  // A failure in either of these calls does not fail the page: an empty map just shows the
  // messages without attachments or reactions.
  auto attachments = attachments_for(connection, ids);
  auto reactions = reactions_for(connection, ids);

  result.messages.reserve(rows->size());
  // Rows come newest first; the page runs oldest first.
  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    std::vector<Attachment> files;
    // Each message id occurs once on a page, so its entries can be moved out of the maps.
    if (auto found = attachments.find(row->id); found != attachments.end()) files = std::move(found->second);
    std::vector<Reaction> marks;
    if (auto found = reactions.find(row->id); found != reactions.end()) marks = std::move(found->second);
    result.messages.push_back(row_to_message(*row, std::move(files), std::move(marks)));
  }
  return result;
}

}  // namespace

// Unknown column names are skipped, and columns the select lacks keep their defaults, so any
// select may name a subset. edit_message's select leaves out rich_content and broadcast_mention
// this way. Only the two time columns can make the read fail.
AppResult<MessageRow> read_message_row(const Statement& row) {
  MessageRow out;
  for (int column = 0; column < row.column_count(); ++column) {
    auto name = row.column_name(column);
    if (name == "id") {
      out.id = row.get_int64(column);
    } else if (name == "content") {
      out.content = row.get_text(column);
    } else if (name == "user_id") {
      out.user_id = row.get_int64(column);
    } else if (name == "username") {
      out.username = row.get_text(column);
    } else if (name == "display_name") {
      out.display_name = row.get_optional_text(column);
    } else if (name == "avatar_url") {
      out.avatar_url = row.get_optional_text(column);
    } else if (name == "avatar_color") {
      out.avatar_color = row.get_optional_text(column);
    } else if (name == "accent_color") {
      out.accent_color = row.get_optional_text(column);
    } else if (name == "name_override") {
      out.name_override = row.get_optional_text(column);
    } else if (name == "created_at") {
      // created_at must parse; an unreadable value fails the row, and with it the whole select
      // that read it.
      auto time = row.get_time(column);
      if (!time) return Err(std::move(time).error());
      out.created_at = *time;
    } else if (name == "updated_at") {
      auto time = row.get_optional_time(column);
      if (!time) return Err(std::move(time).error());
      out.updated_at = *time;
    } else if (name == "channel_id") {
      out.channel_id = row.get_optional_int64(column);
    } else if (name == "recipient_id") {
      out.recipient_id = row.get_optional_int64(column);
    } else if (name == "rich_content") {
      out.rich_content = row.get_optional_text(column);
    } else if (name == "is_bot") {
      out.is_bot = row.get_bool(column);
    } else if (name == "parent_id") {
      out.parent_id = row.get_optional_int64(column);
    } else if (name == "parent_author") {
      out.parent_author = row.get_optional_text(column);
    } else if (name == "parent_content") {
      out.parent_content = row.get_optional_text(column);
    } else if (name == "mentions") {
      out.mentions = row.get_optional_text(column);
    } else if (name == "is_pinned") {
      out.is_pinned = row.get_bool(column);
    } else if (name == "broadcast_mention") {
      out.broadcast_mention = row.get_optional_text(column);
    }
  }
  return out;
}

Message row_to_message(const MessageRow& row, std::vector<Attachment> attachments, std::vector<Reaction> reactions) {
  Message message;
  message.id = row.id;
  message.content = row.content;
  message.user_id = row.user_id;
  // With an override only the username is set. Display name, avatar and colours stay absent rather
  // than falling back to the author's own.
  if (row.name_override) {
    message.username = *row.name_override;
  } else {
    message.username = row.username;
    message.display_name = row.display_name;
    message.avatar_url = row.avatar_url;
    message.avatar_color = row.avatar_color;
    message.accent_color = row.accent_color;
  }
  message.created_at = row.created_at;
  message.updated_at = row.updated_at;
  message.channel_id = row.channel_id;
  message.recipient_id = row.recipient_id;
  message.parent_id = row.parent_id;
  message.parent_author = row.parent_author;
  message.parent_content = row.parent_content;
  if (row.rich_content) message.rich_content = rich_content_from_json(*row.rich_content);
  if (row.mentions) message.mentions = mentions_from_json(*row.mentions);
  // The comparison is on an optional<string>: an absent mark is unequal to "all", so only a stored
  // "all" sets the enum.
  if (row.broadcast_mention == "all") message.broadcast_mention = BroadcastMention::All;
  message.is_pinned = row.is_pinned;
  message.is_bot = row.is_bot;
  if (!attachments.empty()) message.attachments = std::move(attachments);
  if (!reactions.empty()) message.reactions = std::move(reactions);
  return message;
}

// Inserts the message, then one row per attachment, then reads back the author and the stored
// attachments. Any failing step returns its error at once. The rows already written are left for
// the caller's transaction or savepoint to undo.
AppResult<Message> insert_message(Connection& connection, const NewMessage& message, DateTime now) {
  // One time text serves the message row and all its attachment rows, so they share the same
  // created_at.
  const std::string now_text = time_text(now);
  std::optional<std::string> rich_text;
  if (message.rich_content) rich_text = rich_content_to_json(*message.rich_content);
  std::optional<std::string> mentions_text;
  if (message.mentions) mentions_text = mentions_to_json(*message.mentions);

  auto inserted = connection.execute(
      "INSERT INTO messages (content, user_id, channel_id, recipient_id, created_at, rich_content, is_bot, "
      "name_override, parent_id, parent_author, parent_content, mentions, broadcast_mention) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      message.content, message.user_id, message.channel_id, message.recipient_id, now_text, rich_text, message.is_bot,
      message.name_override, message.parent_id, message.parent_author, message.parent_content, mentions_text,
      message.broadcast_mention);
  if (!inserted) return Err(std::move(inserted).error());
  // Read right after the message insert, because the attachment inserts that follow would change
  // the last inserted row id.
  const std::int64_t id = connection.last_insert_rowid();

  if (message.attachments) {
    for (const auto& attachment : *message.attachments) {
      // The attachment's own id is not bound; each row gets the id SQLite assigns it.
      auto stored = connection.execute(
          "INSERT INTO attachments (message_id, filename, file_type, size, url, thumbnail_url, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          id, attachment.filename, attachment.file_type, attachment.size, attachment.url, attachment.thumbnail_url,
          now_text);
      if (!stored) return Err(std::move(stored).error());
    }
  }

  Message saved;
  saved.id = id;
  saved.content = message.content;
  saved.user_id = message.user_id;
  if (message.name_override) {
    saved.username = *message.name_override;
  } else {
    auto stmt = connection.prepare(
        "SELECT username, display_name, avatar_url, avatar_color, accent_color FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(message.user_id);
    auto row = stmt->step();
    if (!row) return Err(std::move(row).error());
    if (*row) {
      saved.username = stmt->get_text(0);
      saved.display_name = stmt->get_optional_text(1);
      saved.avatar_url = stmt->get_optional_text(2);
      saved.avatar_color = stmt->get_optional_text(3);
      saved.accent_color = stmt->get_optional_text(4);
    } else {
      // A user id with no users row still yields a message. It is named "Unknown" and has no
      // display name, avatar or colours.
      saved.username = "Unknown";
    }
  }

  {
    // Reading the attachments back, ordered by id, gives the result the stored ids in insert
    // order. With no attachments this sets an empty list, not an absent one.
    auto stmt = connection.prepare(
        "SELECT id, filename, file_type, size, url, thumbnail_url FROM attachments WHERE message_id = ? ORDER BY id");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(id);
    auto files = stmt->fetch_all([](const Statement& row) { return read_attachment(row, 0); });
    if (!files) return Err(std::move(files).error());
    saved.attachments = std::move(*files);
  }

  // created_at is the DateTime passed in, not the stored text read back.
  saved.created_at = now;
  saved.channel_id = message.channel_id;
  saved.recipient_id = message.recipient_id;
  saved.parent_id = message.parent_id;
  saved.parent_author = message.parent_author;
  saved.parent_content = message.parent_content;
  saved.rich_content = message.rich_content;
  saved.mentions = message.mentions;
  saved.is_bot = message.is_bot;
  if (message.broadcast_mention == "all") saved.broadcast_mention = BroadcastMention::All;
  return saved;
}

AppResult<Message> save_message_ext(Database& db, const NewMessage& message) {
  return db.message_writer().write_and_wait(db, message);
}

AppResult<Message> save_message(Database& db, NewMessage message) {
  // Cleared on the caller's copy before writing, so a chat message always shows its author's own
  // name.
  message.name_override.reset();
  return save_message_ext(db, message);
}

AppResult<ReplyQuote> get_reply_quote(Database& db, std::int64_t parent_id) {
  // The join drops a message whose author row is gone, so that case also gives no_rows.
  return db.with_connection([&](Connection& connection) -> AppResult<ReplyQuote> {
    auto stmt = connection.prepare(
        "SELECT u.username, u.display_name, m.content FROM messages m JOIN users u ON m.user_id = u.id "
        "WHERE m.id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(parent_id);
    auto quote = stmt->fetch_optional([](const Statement& row) {
      // Uses the display name when it is set, else the username; the username is read either way.
      return ReplyQuote{row.get_optional_text(1).value_or(row.get_text(0)), row.get_text(2)};
    });
    if (!quote) return Err(std::move(quote).error());
    if (!*quote) return Err(AppError::no_rows());
    return std::move(**quote);
  });
}

AppResult<Message> edit_message(Database& db, std::int64_t message_id, std::int64_t user_id,
                                std::string_view new_content) {
  // Taken once, before a connection is held, so the stored updated_at and the returned one are the
  // same value.
  const DateTime now = DateTime::now();
  return db.with_connection([&](Connection& connection) -> AppResult<Message> {
    auto stmt = connection.prepare(
        "SELECT m.id, m.content, m.user_id, u.username, u.display_name, u.avatar_url, u.avatar_color, "
        "u.accent_color, m.name_override, m.created_at, m.updated_at, m.channel_id, m.recipient_id, m.is_bot, "
        "m.parent_id, m.parent_author, m.parent_content, m.mentions, m.is_pinned "
        "FROM messages m JOIN users u ON m.user_id = u.id WHERE m.id = ? AND m.user_id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(message_id, user_id);
    auto row = stmt->fetch_optional([](const Statement& r) { return read_message_row(r); });
    if (!row) return Err(std::move(row).error());
    // A missing message and one by another author give the same refusal, so the error does not
    // reveal whether the id exists.
    if (!*row) return Err(AppError::permission(std::string(kEditRefused)));

    // The author test again, so that a message deleted (or handed to another
    // account) since the read above is not reported as edited.
    auto changed = connection.execute("UPDATE messages SET content = ?, updated_at = ? WHERE id = ? AND user_id = ?",
                                      new_content, time_text(now), message_id, user_id);
    if (!changed) return Err(std::move(changed).error());
    if (*changed == 0) return Err(AppError::permission(std::string(kEditRefused)));

    // The result is built from the row read before the update, with only the new text and time put
    // in. Every other column keeps the value that was read.
    MessageRow edited = std::move(**row);
    edited.content = std::string(new_content);
    edited.updated_at = now;
    edited.rich_content.reset();
    edited.mentions.reset();
    edited.broadcast_mention.reset();
    return row_to_message(edited, {}, {});
  });
}

AppResult<void> delete_message(Database& db, std::int64_t message_id, std::int64_t user_id) {
  // The author check and both deletes run in one transaction. An early return skips the commit, so
  // no part of the deletion is committed.
  auto tx = db.begin();
  if (!tx) return Err(std::move(tx).error());
  Connection& connection = tx->connection();
  auto stmt = connection.prepare("SELECT id, user_id FROM messages WHERE id = ? AND user_id = ?");
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(message_id, user_id);
  auto found = stmt->fetch_optional([](const Statement& row) { return row.get_int64(0); });
  if (!found) return Err(std::move(found).error());
  if (!*found) return Err(AppError::permission(std::string(kDeleteRefused)));

  // Attachment rows are deleted before their message row.
  auto files = connection.execute("DELETE FROM attachments WHERE message_id = ?", message_id);
  if (!files) return Err(std::move(files).error());
  auto gone = connection.execute("DELETE FROM messages WHERE id = ?", message_id);
  if (!gone) return Err(std::move(gone).error());
  return tx->commit();
}

AppResult<std::optional<Message>> get_message_by_id(Database& db, std::int64_t message_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<Message>> {
    auto stmt = connection.prepare("SELECT " QM_MESSAGE_COLUMNS
                                   " FROM messages m JOIN users u ON m.user_id = u.id WHERE m.id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(message_id);
    auto row = stmt->fetch_optional([](const Statement& r) { return read_message_row(r); });
    if (!row) return Err(std::move(row).error());
    // An unknown id gives an empty optional, not an error.
    if (!*row) return std::optional<Message>();
    return std::optional<Message>(row_to_message(**row, {}, {}));
  });
}

AppResult<std::optional<MessageTarget>> get_message_target(Database& db, std::int64_t message_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::optional<MessageTarget>> {
    auto stmt = connection.prepare("SELECT user_id, channel_id, recipient_id FROM messages WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(message_id);
    // The result is returned as is, so an unknown id also gives an empty optional here.
    return stmt->fetch_optional([](const Statement& row) {
      return MessageTarget{row.get_int64(0), row.get_optional_int64(1), row.get_optional_int64(2)};
    });
  });
}

AppResult<void> set_message_pinned(Database& db, std::int64_t message_id, bool pinned) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // The number of changed rows is not checked, which is why an unknown id succeeds.
    auto changed = connection.execute("UPDATE messages SET is_pinned = ? WHERE id = ?", pinned, message_id);
    if (!changed) return Err(std::move(changed).error());
    return {};
  });
}

AppResult<void> clear_all_messages(Database& db) {
  auto tx = db.begin();
  if (!tx) return Err(std::move(tx).error());
  // Attachment rows go before message rows. Both deletes share one transaction, which is committed
  // only after both succeed.
  auto files = (*tx)->execute("DELETE FROM attachments");
  if (!files) return Err(std::move(files).error());
  auto gone = (*tx)->execute("DELETE FROM messages");
  if (!gone) return Err(std::move(gone).error());
  return tx->commit();
}

// ---- history and reactions ---------------------------------------------------

AppResult<HistoryPage> get_channel_history(Database& db, std::int64_t channel_id, std::optional<std::int64_t> before_id,
                                           std::int64_t limit) {
  return db.with_connection([&](Connection& connection) -> AppResult<HistoryPage> {
    // Both branches filter on recipient_id IS NULL, which keeps any row with a recipient out of a
    // channel page.
    if (before_id) {
      // With a cursor, has_more only asks whether any message older than before_id exists, and
      // that includes the messages this page returns.
      auto count = connection.prepare(
          "SELECT EXISTS (SELECT 1 FROM messages WHERE channel_id = ? AND recipient_id IS NULL AND id < ?)");
      if (!count) return Err(std::move(count).error());
      count->bind(channel_id, *before_id);
      auto page = connection.prepare("SELECT " QM_MESSAGE_COLUMNS
                                     " FROM messages m JOIN users u ON m.user_id = u.id "
                                     "WHERE m.channel_id = ? AND m.recipient_id IS NULL AND m.id < ? "
                                     "ORDER BY m.id DESC LIMIT ?");
      if (!page) return Err(std::move(page).error());
      page->bind(channel_id, *before_id, limit);
      return read_history(connection, std::move(*count), std::move(*page), true, limit);
    }
    // Counting stops at limit + 1 rows: with limit 50 the subquery reads at most 51, however long
    // the channel is.
    auto count = connection.prepare(
        "SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE channel_id = ? AND recipient_id IS NULL LIMIT ?)");
    if (!count) return Err(std::move(count).error());
    count->bind(channel_id, limit + 1);
    auto page = connection.prepare("SELECT " QM_MESSAGE_COLUMNS
                                   " FROM messages m JOIN users u ON m.user_id = u.id "
                                   "WHERE m.channel_id = ? AND m.recipient_id IS NULL "
                                   "ORDER BY m.id DESC LIMIT ?");
    if (!page) return Err(std::move(page).error());
    page->bind(channel_id, limit);
    return read_history(connection, std::move(*count), std::move(*page), false, limit);
  });
}

AppResult<HistoryPage> get_private_history(Database& db, std::int64_t user_id, std::int64_t other_user_id,
                                           std::optional<std::int64_t> before_id, std::int64_t limit) {
  // Without a cursor every id qualifies: ids never reach the largest value.
  const std::int64_t below = before_id.value_or(std::numeric_limits<std::int64_t>::max());
  return db.with_connection([&](Connection& connection) -> AppResult<HistoryPage> {
    // Both count texts take five parameters: the pair of users in both directions, then either
    // `below` with a cursor or limit + 1 without, as the bind below chooses.
    auto count = before_id ? connection.prepare(
                                 "SELECT EXISTS (SELECT 1 FROM messages WHERE ((user_id = ? AND recipient_id = ?) OR "
                                 "(user_id = ? AND recipient_id = ?)) AND id < ?)")
                           : connection.prepare(
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE (user_id = ? AND recipient_id = ?) "
                                 "OR (user_id = ? AND recipient_id = ?) LIMIT ?)");
    if (!count) return Err(std::move(count).error());
    count->bind(user_id, other_user_id, other_user_id, user_id, before_id ? below : limit + 1);
    // The newest `limit` of the pair are among the newest `limit` of each
    // direction: two short backward walks of the pair index, instead of
    // reading and sorting the whole conversation below the cursor.
    auto page = connection.prepare(
        "SELECT " QM_MESSAGE_COLUMNS
        " FROM messages m JOIN users u ON m.user_id = u.id WHERE m.id IN ("
        "SELECT id FROM (SELECT d.id FROM messages d JOIN users du ON d.user_id = du.id "
        "WHERE d.user_id = ? AND d.recipient_id = ? AND d.id < ? ORDER BY d.id DESC LIMIT ?) "
        "UNION ALL SELECT id FROM (SELECT d.id FROM messages d JOIN users du ON d.user_id = du.id "
        "WHERE d.user_id = ? AND d.recipient_id = ? AND d.id < ? ORDER BY d.id DESC LIMIT ?)) "
        "ORDER BY m.id DESC LIMIT ?");
    if (!page) return Err(std::move(page).error());
    // Nine parameters: sender, recipient, cursor and limit for each direction, then the outer
    // limit. Each direction joins users as the outer select does, so each direction's limit counts
    // only rows the outer join keeps. With limit 50 the union holds at most 100 ids, and the outer
    // select keeps the newest 50.
    page->bind(user_id, other_user_id, below, limit, other_user_id, user_id, below, limit, limit);
    return read_history(connection, std::move(*count), std::move(*page), before_id.has_value(), limit);
  });
}

AttachmentMap get_attachments_for_messages(Database& db, const std::vector<std::int64_t>& message_ids) {
  // An empty list returns at once without taking a connection. Failing to get a connection gives
  // the same empty map as a failed read.
  if (message_ids.empty()) return {};
  auto connection = db.acquire();
  if (!connection) return {};
  return attachments_for(**connection, message_ids);
}

ReactionMap get_reactions_for_messages(Database& db, const std::vector<std::int64_t>& message_ids) {
  // Handles an empty list and a missing connection the same way as get_attachments_for_messages.
  if (message_ids.empty()) return {};
  auto connection = db.acquire();
  if (!connection) return {};
  return reactions_for(**connection, message_ids);
}

AppResult<void> add_reaction(Database& db, std::int64_t message_id, std::int64_t user_id, std::string_view emoji) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // INSERT OR IGNORE turns a row that a uniqueness rule rejects into no change and no error.
    // created_at comes from SQLite's datetime('now'), the database clock in UTC, not from
    // time_text as message rows do.
    auto changed = connection.execute(
        "INSERT OR IGNORE INTO message_reactions (message_id, user_id, emoji, created_at) "
        "VALUES (?, ?, ?, datetime('now'))",
        message_id, user_id, emoji);
    if (!changed) return Err(std::move(changed).error());
    return {};
  });
}

AppResult<void> remove_reaction(Database& db, std::int64_t message_id, std::int64_t user_id, std::string_view emoji) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // A delete that matches zero rows is not checked for, so removing a reaction that was never
    // given succeeds.
    auto changed = connection.execute(
        "DELETE FROM message_reactions WHERE message_id = ? AND user_id = ? AND emoji = ?", message_id, user_id, emoji);
    if (!changed) return Err(std::move(changed).error());
    return {};
  });
}

AppResult<std::vector<Reaction>> get_message_reactions(Database& db, std::int64_t message_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<Reaction>> {
    // There is no ORDER BY, so emojis, and the users within each emoji, follow the order SQLite
    // returns the rows in. An unknown message gives an empty list.
    auto stmt = connection.prepare("SELECT emoji, user_id FROM message_reactions WHERE message_id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(message_id);
    ReactionGrouper grouper;
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) break;
      grouper.add(stmt->get_text(0), stmt->get_int64(1));
    }
    return grouper.take();
  });
}

}  // namespace qm::db
