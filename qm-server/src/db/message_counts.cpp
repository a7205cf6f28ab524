/*
 * Keeps one count per UTC day of `messages` in message_day_counts, moved by insert, delete and
 * created_at-update triggers. The totals are then sums over a small table instead of scans of
 * messages. ensure_message_counts builds the table and triggers once and seeds them from the
 * messages already stored. read_message_counts relies on that having run.
 */
#include "db/message_counts.hpp"

#include <string_view>

#include "db/time_text.hpp"

namespace qm::db {
namespace {

// A message whose creation time is no date counts under the empty day: in
// the total, never today.
constexpr std::string_view kCreateCounts = R"sql(
CREATE TABLE IF NOT EXISTS message_day_counts (
    day TEXT NOT NULL PRIMARY KEY,
    count INTEGER NOT NULL
);
INSERT INTO message_day_counts (day, count)
    SELECT COALESCE(DATE(created_at), ''), COUNT(*) FROM messages GROUP BY 1;
CREATE TRIGGER IF NOT EXISTS message_day_counts_insert AFTER INSERT ON messages BEGIN
    INSERT OR IGNORE INTO message_day_counts (day, count) VALUES (COALESCE(DATE(NEW.created_at), ''), 0);
    UPDATE message_day_counts SET count = count + 1 WHERE day = COALESCE(DATE(NEW.created_at), '');
END;
CREATE TRIGGER IF NOT EXISTS message_day_counts_delete AFTER DELETE ON messages BEGIN
    UPDATE message_day_counts SET count = count - 1 WHERE day = COALESCE(DATE(OLD.created_at), '');
END;
CREATE TRIGGER IF NOT EXISTS message_day_counts_update AFTER UPDATE OF created_at ON messages BEGIN
    UPDATE message_day_counts SET count = count - 1 WHERE day = COALESCE(DATE(OLD.created_at), '');
    INSERT OR IGNORE INTO message_day_counts (day, count) VALUES (COALESCE(DATE(NEW.created_at), ''), 0);
    UPDATE message_day_counts SET count = count + 1 WHERE day = COALESCE(DATE(NEW.created_at), '');
END;
)sql";

// The last of the objects made together: when it exists, all of them do.
constexpr std::string_view kCountsPresent =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'message_day_counts_update'";

AppResult<bool> counts_present(Connection& connection) {
  auto stmt = connection.prepare(kCountsPresent);
  if (!stmt) return Err(std::move(stmt).error());
  auto row = stmt->fetch_optional([](const Statement& r) { return r.get_int64(0); });
  if (!row) return Err(std::move(row).error());
  // COUNT(*) always yields a row; a missing row is still read as absent.
  return *row && **row > 0;
}

}  // namespace

AppResult<void> ensure_message_counts(Database& db) {
  // The cheap path on every start after the first: one read, no transaction.
  auto present = db.with_connection(counts_present);
  if (!present) return Err(std::move(present).error());
  if (*present) return {};

  // Under the write lock, so that no message is stored between the first
  // count and the triggers that keep it.
  auto tx = db.begin();
  if (!tx) return Err(std::move(tx).error());
  // Checked again under the write lock: another caller may have created the objects between the
  // two checks, and seeding again would insert days that already exist.
  auto again = counts_present(tx->connection());
  if (!again) return Err(std::move(again).error());
  // Committing the empty transaction gives the write lock back.
  if (*again) return tx->commit();
  if (auto made = tx->connection().execute_batch(kCreateCounts); !made) return made;
  return tx->commit();
}

AppResult<MessageCounts> read_message_counts(Database& db, DateTime now) {
  return db.with_connection([&](Connection& connection) -> AppResult<MessageCounts> {
    // SUM over no rows is NULL, hence the COALESCE. The CASE without ELSE gives NULL on other
    // days, which SUM skips. Rows 3 (today), 5 (another day) and 2 (the empty day) give total 10
    // and today 3.
    auto stmt = connection.prepare(
        "SELECT COALESCE(SUM(count), 0), COALESCE(SUM(CASE WHEN day = DATE(?) THEN count END), 0) "
        "FROM message_day_counts");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(date_text(now));
    auto row = stmt->fetch_optional(
        [](const Statement& r) { return MessageCounts{r.get_int64(0), r.get_int64(1)}; });
    if (!row) return Err(std::move(row).error());
    // An aggregate query returns one row; this error covers only its absence.
    if (!*row) return Err(AppError::no_rows());
    return **row;
  });
}

}  // namespace qm::db
