/*
 * Reads each server-metrics figure with one single-row statement through single_count.
 * single_count borrows a connection from the Database, binds any arguments in order and reads
 * column 0 as an integer. A missing row is turned into a no_rows error.
 */
#include "db/statistics.hpp"

#include <string_view>

#include "db/time_text.hpp"

namespace qm::db {
namespace {

// Every caller's statement yields one integer in column 0. A prepare or fetch failure is passed on
// unchanged, and only an empty result becomes no_rows.
template <class... Args>
AppResult<std::int64_t> single_count(Database& db, std::string_view sql, const Args&... args) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::int64_t> {
    auto stmt = connection.prepare(sql);
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(args...);
    auto row = stmt->fetch_optional([](const Statement& s) { return s.get_int64(0); });
    if (!row) return Err(std::move(row).error());
    if (!*row) return Err(AppError::no_rows());
    return **row;
  });
}

}  // namespace

AppResult<std::int64_t> get_database_size(Database& db) {
  return single_count(db, "SELECT page_count * page_size as size FROM pragma_page_count(), pragma_page_size()");
}

AppResult<std::int64_t> count_users(Database& db) {
  // id > 0 leaves out the row with id 0, which delete_user gives the messages of deleted accounts.
  return single_count(db, "SELECT COUNT(*) as count FROM users WHERE id > 0");
}

AppResult<std::int64_t> count_channels(Database& db) {
  return single_count(db, "SELECT COUNT(*) as count FROM channels");
}

AppResult<std::int64_t> count_messages(Database& db) {
  return single_count(db, "SELECT COUNT(*) as count FROM messages");
}

AppResult<std::int64_t> count_messages_today(Database& db, DateTime now) {
  // DATE() on both sides compares calendar days, so a message created at 23:59 on the same day as
  // `now` counts while one a minute later does not.
  return single_count(db, "SELECT COUNT(*) as count FROM messages WHERE DATE(created_at) = DATE(?)",
                      date_text(now));
}

}  // namespace qm::db
