#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// Chat channels in list order (position, then id), each user's read marker
// and notification level per channel. Callers check rights; only the list for
// a user filters by what that user may see.

inline constexpr std::string_view kChannelNameTaken = "Channel name already exists";

// With a user: the channels that user may view (a failed check leaves the
// channel out), each with the number of messages newer than the user's read
// marker (all of them without one). Without a user: every channel, private
// ones included, unread 0.
AppResult<std::vector<Channel>> get_channels(Database& db, std::optional<std::int64_t> user_id);
// get_channels in its two steps, for a caller that reads the list inside a
// transaction of its own: every channel with the user's unread counts, then
// (with the connection given back: a check may need one of its own) those
// the user may view.
AppResult<std::vector<Channel>> list_channels_with_unread(ConnectionSource db, std::int64_t user_id);
std::vector<Channel> viewable_channels(Database& db, std::int64_t user_id, std::vector<Channel> channels);

struct NewChannel {
  std::string name;
  std::optional<std::string> description;
  std::int64_t created_by = 0;
  bool is_text = true;
  bool is_voice = true;
  bool is_private = false;
};

struct CreatedChannel {
  std::int64_t id = 0;
  std::int32_t position = 0;
  friend bool operator==(const CreatedChannel&, const CreatedChannel&) = default;
};

// Inserts the channel at the end of the list (one past the highest position,
// 0 in an empty table), adds a private one to the private-channel set at once,
// and gives the groups their grants on it. A taken name fails with SQLite's
// own text; a failure of the grants is returned with the channel created.
AppResult<CreatedChannel> create_channel(Database& db, const NewChannel& channel);

// Renames and retypes a channel and returns it as stored (no unread count).
// Other "Channel name already exists" for a taken name; a Database error when
// no channel has the id.
AppResult<Channel> update_channel(Database& db, std::int64_t channel_id, const std::string& name,
                                  const std::optional<std::string>& description, bool is_text, bool is_voice);

// Swaps the channel with its neighbour above (`up`) or below and renumbers
// every position 0..n-1, in one transaction. Moving the first up, the last
// down or an unknown id changes nothing and succeeds.
AppResult<void> move_channel(Database& db, std::int64_t channel_id, bool up);

// Deletes the channel with its voice sessions, attachments, messages, read
// states and channel grants in one transaction; reactions and webhooks go by
// cascade. Stored files stay. An unknown id succeeds.
AppResult<void> delete_channel(Database& db, std::int64_t channel_id);

// Moves the user's read marker to now; a new row gets level 0.
AppResult<void> mark_channel_read(Database& db, std::int64_t user_id, std::int64_t channel_id);
// Sets the level; a channel never read is marked read now as well.
AppResult<void> set_notification_level(Database& db, std::int64_t user_id, std::int64_t channel_id, std::int32_t level);
// 0 without a row.
AppResult<std::int32_t> get_notification_level(Database& db, std::int64_t user_id, std::int64_t channel_id);
// One entry per channel the user has a row for, level 0 included.
AppResult<std::unordered_map<std::int64_t, std::int32_t>> get_notification_levels(ConnectionSource db, std::int64_t user_id);

}  // namespace qm::db
