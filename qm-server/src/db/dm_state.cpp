/*
 * Reads and writes each user's state for their direct conversations, kept in dm_states and keyed
 * by (user_id, partner_id), and derives partner lists and unread counts by comparing messages
 * against that state. The readers take a ConnectionSource, so several of them can share a
 * connection the caller already holds. The writers borrow a connection from the pool and upsert
 * one row. Every write stamps the time with now_time_text.
 */
#include "db/dm_state.hpp"

#include "db/time_text.hpp"

namespace qm::db {

// The union gathers sent messages, received messages and the user's own read markers on
// conversations that are not hidden. The join then drops any activity at or before the hide time,
// and the grouping ranks each partner by its latest activity that is left. Example: a partner
// hidden at 10:00, with messages at 09:00 and 11:00, ranks by 11:00; with no message after 10:00
// it is absent.
AppResult<std::vector<std::int64_t>> get_recent_dm_partners(ConnectionSource db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<std::int64_t>> {
    auto stmt = connection.prepare(
        "SELECT t.partner_id FROM ( "
        "SELECT m.recipient_id as partner_id, m.created_at as activity FROM messages m "
        "WHERE m.user_id = ? AND m.recipient_id IS NOT NULL "
        "UNION ALL SELECT m.user_id as partner_id, m.created_at as activity FROM messages m "
        "WHERE m.recipient_id = ? "
        "UNION ALL SELECT partner_id, last_read_at as activity FROM dm_states "
        "WHERE user_id = ? AND hidden_at IS NULL ) t "
        "LEFT JOIN dm_states s ON s.user_id = ? AND s.partner_id = t.partner_id "
        "WHERE (s.hidden_at IS NULL OR t.activity > s.hidden_at) "
        "GROUP BY t.partner_id ORDER BY MAX(t.activity) DESC LIMIT 20");
    if (!stmt) return Err(std::move(stmt).error());
    // One id fills all four placeholders: the two message arms, the read-marker arm and the join.
    stmt->bind(user_id, user_id, user_id, user_id);
    return stmt->fetch_all([](const Statement& row) { return row.get_int64(0); });
  });
}

AppResult<void> mark_dm_read(Database& db, std::int64_t user_id, std::int64_t partner_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // On conflict only the read marker moves, and clearing hidden_at shows a hidden conversation
    // again.
    auto done = connection.execute(
        "INSERT INTO dm_states (user_id, partner_id, last_read_at) VALUES (?, ?, ?) "
        "ON CONFLICT(user_id, partner_id) DO UPDATE SET last_read_at = excluded.last_read_at, hidden_at = NULL",
        user_id, partner_id, now_time_text());
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

AppResult<std::unordered_map<std::int64_t, std::int64_t>> get_dm_unread_counts(ConnectionSource db, std::int64_t user_id) {
  using Counts = std::unordered_map<std::int64_t, std::int64_t>;
  return db.with_connection([&](Connection& connection) -> AppResult<Counts> {
    // Only received messages count. A partner without a dm_states row has every message from them
    // unread. A partner with nothing unread forms no group and so gets no entry in the map.
    auto stmt = connection.prepare(
        "SELECT m.user_id as partner_id, COUNT(*) as unread_count FROM messages m "
        "LEFT JOIN dm_states s ON s.user_id = ? AND s.partner_id = m.user_id "
        "WHERE m.recipient_id = ? AND (s.last_read_at IS NULL OR m.created_at > s.last_read_at) "
        "GROUP BY m.user_id");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id, user_id);
    Counts counts;
    // Rows are stepped by hand to fill the map; an error part-way through discards the counts
    // gathered so far.
    for (;;) {
      auto row = stmt->step();
      if (!row) return Err(std::move(row).error());
      if (!*row) return counts;
      counts[stmt->get_int64(0)] = stmt->get_int64(1);
    }
  });
}

AppResult<void> hide_private_chat(Database& db, std::int64_t user_id, std::int64_t partner_id) {
  // One timestamp fills both columns, so a new row's read marker equals its hide time.
  const std::string now = now_time_text();
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    // On conflict only hidden_at changes and the existing read marker stays.
    auto done = connection.execute(
        "INSERT INTO dm_states (user_id, partner_id, last_read_at, hidden_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, partner_id) DO UPDATE SET hidden_at = excluded.hidden_at",
        user_id, partner_id, now, now);
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

}  // namespace qm::db
