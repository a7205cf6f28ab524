/*
 * Reads and writes channel rows and each user's channel_states rows through the pool's connections
 * or a transaction of Database. A user's list takes two steps: one query counts unread messages
 * per channel, then one batch access check filters the list after the connection is back in the
 * pool. Creation, reordering and deletion also touch state held in memory: the private-channel
 * set, the group grants and the slow-mode hot values. Notification levels and read markers share
 * one row per user and channel. Each upsert changes only its own column.
 */
#include "db/channels.hpp"

#include <algorithm>

#include "db/groups.hpp"
#include "db/hot_values.hpp"
#include "db/permissions.hpp"
#include "db/time_text.hpp"
#include "logging/log.hpp"

namespace qm::db {
namespace {


// A channel row of the columns id, name, description, created_by, is_text,
// is_voice, is_private, slow_mode_delay, position[, unread_count].
Channel read_channel(const Statement& row) {
  Channel channel;
  channel.id = row.get_int64(0);
  channel.name = row.get_text(1);
  channel.description = row.get_optional_text(2);
  channel.created_by = row.get_int64(3);
  // Flags are stored as integers; any nonzero value reads as true.
  channel.is_text = static_cast<std::int32_t>(row.get_int64(4)) != 0;
  channel.is_voice = static_cast<std::int32_t>(row.get_int64(5)) != 0;
  channel.is_private = static_cast<std::int32_t>(row.get_int64(6)) != 0;
  channel.slow_mode_delay = static_cast<std::uint32_t>(row.get_int64(7));
  channel.position = static_cast<std::int32_t>(row.get_int64(8));
  // Columns are read by position, so every SELECT here must list them in this order. Only the list
  // queries add a tenth column; update_channel selects nine, so its channel keeps the default
  // unread count.
  if (row.column_count() > 9) channel.unread_count = static_cast<std::uint64_t>(row.get_int64(9));
  return channel;
}

// Runs one statement of a channel deletion, logging its failure.
AppResult<void> deletion_step(Connection& connection, std::string_view sql, std::int64_t channel_id,
                              std::string_view what) {
  auto done = connection.execute(sql, channel_id);
  if (done) return {};
  // Logged as, for example, "Failed to delete messages for channel 7: ..." before the same error
  // goes back to the caller.
  QM_ERROR(log::kDb, "Failed to delete {} {}: {}", what, channel_id, done.error().display());
  return Err(std::move(done).error());
}

}  // namespace

AppResult<std::vector<Channel>> list_channels_with_unread(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<Channel>> {
    // A channel never read counts every message: every stored time is
    // greater than the empty text. So each count is one range of the
    // (channel, time) index instead of a pass over the channel's messages.
    auto stmt = connection.prepare(
        "SELECT c.id, c.name, c.description, c.created_by, c.is_text, c.is_voice, c.is_private, "
        "c.slow_mode_delay, c.position, (SELECT COUNT(*) FROM messages m WHERE m.channel_id = c.id AND "
        "m.created_at > COALESCE((SELECT cs.last_read_at FROM channel_states cs WHERE cs.user_id = ? AND "
        "cs.channel_id = c.id), '')) as unread_count "
        "FROM channels c ORDER BY c.position ASC, c.id ASC");
    if (!stmt) return Err(std::move(stmt).error());
    // The one placeholder is the user id inside the correlated subquery, evaluated for each
    // channel row.
    stmt->bind(user_id);
    return stmt->fetch_all(read_channel);
  });
}

std::vector<Channel> viewable_channels(Database& db, std::int64_t user_id, std::vector<Channel> channels) {
  // One check for the whole list; a failure leaves every channel out, as it
  // would each on its own.
  std::vector<std::int64_t> ids;
  ids.reserve(channels.size());
  // The ids follow the channels index by index, so (*allowed)[i] answers for channels[i], and the
  // visible list keeps the list order.
  for (const auto& channel : channels) ids.push_back(channel.id);
  auto allowed = can_access_channels(db, user_id, ids);
  std::vector<Channel> visible;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    Channel& channel = channels[i];
    // When the batch check itself fails, every channel reads as not shown, and the debug line
    // carries the error text instead of true or false.
    const bool shown = allowed && (*allowed)[i];
    QM_DEBUG(log::kDb, "[DB] can_access_channel for user {} on channel {}: {}", user_id, channel.id,
             allowed ? std::string(shown ? "true" : "false") : allowed.error().display());
    // Moving out is fine: the vector was taken by value and each element is read only once.
    if (shown) visible.push_back(std::move(channel));
  }
  return visible;
}

AppResult<std::vector<Channel>> get_channels(Database& db, std::optional<std::int64_t> user_id) {
  if (!user_id) {
    return db.with_connection([&](Connection& connection) -> AppResult<std::vector<Channel>> {
      // With no user there is neither a read marker nor filtering; the literal 0 column gives
      // read_channel its tenth column, so every unread count is 0.
      auto stmt = connection.prepare(
          "SELECT id, name, description, created_by, is_text, is_voice, is_private, slow_mode_delay, position, "
          "0 as unread_count FROM channels ORDER BY position ASC, id ASC");
      if (!stmt) return Err(std::move(stmt).error());
      return stmt->fetch_all(read_channel);
    });
  }
  // The connection is back in the pool before the check runs: it may need
  // one of its own.
  auto listed = list_channels_with_unread(db, *user_id);
  if (!listed) return listed;
  return viewable_channels(db, *user_id, std::move(*listed));
}

AppResult<CreatedChannel> create_channel(Database& db, const NewChannel& channel) {
  auto created = db.with_connection([&](Connection& connection) -> AppResult<CreatedChannel> {
    auto stmt = connection.prepare(
        "INSERT INTO channels (name, description, created_by, is_text, is_voice, is_private, position, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, (SELECT COALESCE(MAX(position), -1) + 1 FROM channels), ?) "
        "RETURNING id, position");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(channel.name, channel.description, channel.created_by, channel.is_text, channel.is_voice,
               channel.is_private, now_time_text());
    auto created = stmt->fetch_optional([](const Statement& row) {
      return CreatedChannel{row.get_int64(0), static_cast<std::int32_t>(row.get_int64(1))};
    });
    if (!created) return Err(std::move(created).error());
    // An insert that returns no row is reported as no_rows rather than as a channel with id 0.
    if (!*created) return Err(AppError::no_rows());
    return **created;
  });
  if (!created) return created;
  // This runs only after the insert succeeded, and before the grants, so a private channel is in
  // the set even when granting fails.
  if (channel.is_private) db.private_channels().insert(created->id);
  // A failure here leaves the channel (and the grants made so far) in place.
  auto granted = grant_new_channel_permissions(db, created->id, channel.created_by, channel.is_text, channel.is_voice,
                                               channel.is_private);
  if (!granted) return Err(std::move(granted).error());
  return created;
}

AppResult<Channel> update_channel(Database& db, std::int64_t channel_id, const std::string& name,
                                  const std::optional<std::string>& description, bool is_text, bool is_voice) {
  return db.with_connection([&](Connection& connection) -> AppResult<Channel> {
    auto changed =
        connection.execute("UPDATE channels SET name = ?, description = ?, is_text = ?, is_voice = ? WHERE id = ?",
                           name, description, is_text, is_voice, channel_id);
    // An UPDATE of an unknown id changes no row and reports no error; the missing channel shows up
    // only at the SELECT below, as no_rows.
    if (!changed) {
      if (is_unique_violation(changed.error())) return Err(AppError::other(std::string(kChannelNameTaken)));
      return Err(std::move(changed).error());
    }
    auto stmt = connection.prepare(
        "SELECT id, name, description, created_by, is_text, is_voice, is_private, slow_mode_delay, position "
        "FROM channels WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(channel_id);
    auto channel = stmt->fetch_optional(read_channel);
    if (!channel) return Err(std::move(channel).error());
    if (!*channel) return Err(AppError::no_rows());
    return std::move(**channel);
  });
}

AppResult<void> move_channel(Database& db, std::int64_t channel_id, bool up) {
  auto tx = db.begin();
  if (!tx) return Err(std::move(tx).error());
  Connection& connection = tx->connection();
  // The id tie-break matches the order in which channels are listed, so the neighbour swapped with
  // is the one users see beside it.
  auto stmt = connection.prepare("SELECT id FROM channels ORDER BY position ASC, id ASC");
  if (!stmt) return Err(std::move(stmt).error());
  auto ids = stmt->fetch_all([](const Statement& row) { return row.get_int64(0); });
  if (!ids) return Err(std::move(ids).error());

  auto found = std::find(ids->begin(), ids->end(), channel_id);
  if (found == ids->end()) return tx->rollback();
  auto index = static_cast<std::size_t>(found - ids->begin());
  if (up ? index == 0 : index + 1 == ids->size()) return tx->rollback();
  // For example ids [3, 8, 5] with channel 8 moved up: index 1 swaps with index 0, giving [8, 3,
  // 5].
  std::swap((*ids)[index], (*ids)[up ? index - 1 : index + 1]);

  // Every row is renumbered, not just the two swapped, so gaps or repeated positions left from
  // before are closed: positions 0, 0 and 4 become 0, 1 and 2.
  for (std::size_t position = 0; position < ids->size(); ++position) {
    auto renumbered = connection.execute("UPDATE channels SET position = ? WHERE id = ?",
                                         static_cast<std::int32_t>(position), (*ids)[position]);
    if (!renumbered) return Err(std::move(renumbered).error());
  }
  return tx->commit();
}

AppResult<void> delete_channel(Database& db, std::int64_t channel_id) {
  // A transaction that cannot begin removed nothing: no step to name.
  auto tx = db.begin();
  if (!tx) return Err(std::move(tx).error());
  Connection& connection = tx->connection();
  struct Step {
    std::string_view sql;
    std::string_view what;
  };
  // Attachments are found through their messages, so that step must run before the messages go;
  // the channel row is deleted last, after the rows that name it.
  static constexpr Step kSteps[] = {
      {"DELETE FROM voice_sessions WHERE channel_id = ?", "voice sessions for channel"},
      {"DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE channel_id = ?)",
       "attachments for channel"},
      {"DELETE FROM messages WHERE channel_id = ?", "messages for channel"},
      {"DELETE FROM channel_states WHERE channel_id = ?", "channel states for channel"},
      {"DELETE FROM group_permissions WHERE channel_id = ?", "group permissions for channel"},
      {"DELETE FROM channels WHERE id = ?", "channel"},
  };
  for (const auto& step : kSteps) {
    auto done = deletion_step(connection, step.sql, channel_id, step.what);
    // The first failing step ends the deletion with its own error, and the transaction is left
    // uncommitted.
    if (!done) return done;
  }
  auto committed = tx->commit();
  // The id may be given to a new channel.
  db.hot_values().forget_slow_mode(channel_id);
  // The slow-mode value was dropped whether or not the commit succeeded; a failed commit is logged
  // here and still returned.
  if (!committed) {
    QM_ERROR(log::kDb, "Transaction commit failed after deleting channel {}: {}", channel_id,
             committed.error().display());
  }
  return committed;
}

AppResult<void> mark_channel_read(Database& db, std::int64_t user_id, std::int64_t channel_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    auto done = connection.execute(
        "INSERT INTO channel_states (user_id, channel_id, last_read_at, notification_level) VALUES (?, ?, ?, 0) "
        "ON CONFLICT(user_id, channel_id) DO UPDATE SET last_read_at = excluded.last_read_at",
        user_id, channel_id, now_time_text());
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

AppResult<void> set_notification_level(Database& db, std::int64_t user_id, std::int64_t channel_id,
                                       std::int32_t level) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    auto done = connection.execute(
        "INSERT INTO channel_states (user_id, channel_id, last_read_at, notification_level) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, channel_id) DO UPDATE SET notification_level = excluded.notification_level",
        user_id, channel_id, now_time_text(), level);
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

AppResult<std::int32_t> get_notification_level(Database& db, std::int64_t user_id, std::int64_t channel_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::int32_t> {
    auto stmt =
        connection.prepare("SELECT notification_level FROM channel_states WHERE user_id = ? AND channel_id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id, channel_id);
    auto level = stmt->fetch_optional([](const Statement& row) { return static_cast<std::int32_t>(row.get_int64(0)); });
    if (!level) return Err(std::move(level).error());
    // No row for this user and channel gives level 0.
    return level->value_or(0);
  });
}

AppResult<std::unordered_map<std::int64_t, std::int32_t>> get_notification_levels(ConnectionSource db, std::int64_t user_id) {
  using Levels = std::unordered_map<std::int64_t, std::int32_t>;
  return db.with_connection([&](Connection& connection) -> AppResult<Levels> {
    auto stmt = connection.prepare("SELECT channel_id, notification_level FROM channel_states WHERE user_id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    Levels levels;
    for (;;) {
      // Steps row by row: a false step means no rows remain and returns the map built so far; an
      // error ends the loop with that error.
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) return levels;
      levels[stmt->get_int64(0)] = static_cast<std::int32_t>(stmt->get_int64(1));
    }
  });
}

}  // namespace qm::db
