#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"
#include "base/app_error.hpp"

namespace qm::db {

// Each user's view of each direct conversation: a read marker and the time
// the user hid it. A pair without a row has read nothing and is not hidden.

// Up to 20 partners, latest activity first. Activity is a message either way
// or the user's read marker; for a hidden conversation only activity after
// the hide counts.
AppResult<std::vector<std::int64_t>> get_recent_dm_partners(ConnectionSource db, std::int64_t user_id);

// Moves the read marker to now and shows the conversation again.
AppResult<void> mark_dm_read(Database& db, std::int64_t user_id, std::int64_t partner_id);

// Partner id -> messages received from that partner after the read marker;
// partners with none are absent.
AppResult<std::unordered_map<std::int64_t, std::int64_t>> get_dm_unread_counts(ConnectionSource db, std::int64_t user_id);

// Hides the conversation now; a pair without a row is marked read as well.
AppResult<void> hide_private_chat(Database& db, std::int64_t user_id, std::int64_t partner_id);

}  // namespace qm::db
