#pragma once

#include <cstdint>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "base/datetime.hpp"

namespace qm::db {

// Figures for the server metrics; each is one statement.

// Bytes of the database file (pages times page size).
AppResult<std::int64_t> get_database_size(Database& db);
// Accounts, the reserved "Deleted User" left out.
AppResult<std::int64_t> count_users(Database& db);
AppResult<std::int64_t> count_channels(Database& db);
AppResult<std::int64_t> count_messages(Database& db);
// Channel and direct messages created on the UTC calendar day of `now`.
AppResult<std::int64_t> count_messages_today(Database& db, DateTime now = DateTime::now());

}  // namespace qm::db
