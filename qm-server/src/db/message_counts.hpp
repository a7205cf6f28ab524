#pragma once

#include <cstdint>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "base/datetime.hpp"

namespace qm::db {

// The number of messages, and of messages per UTC calendar day, kept in the
// store by triggers on `messages`, so that the metrics pushed every 2 s do
// not scan the whole table: on a million messages the two counts cost a
// full scan each, hundreds of milliseconds. The figures are exactly those of
// COUNT(*) over `messages` and of DATE(created_at) = today.

struct MessageCounts {
  std::int64_t total = 0;
  std::int64_t today = 0;
  friend bool operator==(const MessageCounts&, const MessageCounts&) = default;
};

// Creates the per-day table and its triggers, counting the messages stored so
// far, once per store file; afterwards it only checks that they exist.
AppResult<void> ensure_message_counts(Database& db);

// Both counts, from the per-day table: ensure_message_counts first.
AppResult<MessageCounts> read_message_counts(Database& db, DateTime now = DateTime::now());

}  // namespace qm::db
