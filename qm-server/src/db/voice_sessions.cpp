/*
 * Records voice presence in the voice_sessions table: each change is one statement run through
 * execute_alone, and the one read joins users so that every participant carries its username,
 * display name and avatar. read_participant maps that read's columns by position, so the SELECT's
 * column order and its indexes must change together.
 */
#include "db/voice_sessions.hpp"

#include "db/time_text.hpp"

namespace qm::db {
namespace {

// Maps one row of get_voice_sessions' SELECT: 0 session id, 1 user, 2 channel, 3 to 5 the user's
// names and avatar, 6 join time, 7 to 9 the flags.
AppResult<VoiceParticipant> read_participant(const Statement& row) {
  // The join time is read first because it is the only column that can fail; a time that does not
  // parse fails the row, and so the whole fetch.
  auto joined_at = row.get_time(6);
  if (!joined_at) return Err(std::move(joined_at).error());
  VoiceParticipant participant;
  participant.id = row.get_int64(0);
  participant.user_id = row.get_int64(1);
  participant.channel_id = row.get_int64(2);
  participant.username = row.get_text(3);
  participant.display_name = row.get_optional_text(4);
  participant.avatar_url = row.get_optional_text(5);
  participant.joined_at = *joined_at;
  // The flags are stored as integers; any nonzero value reads as true.
  participant.is_speaking = static_cast<std::int32_t>(row.get_int64(7)) != 0;
  participant.is_muted = static_cast<std::int32_t>(row.get_int64(8)) != 0;
  participant.is_deafened = static_cast<std::int32_t>(row.get_int64(9)) != 0;
  return participant;
}

}  // namespace

AppResult<void> join_voice_channel(Database& db, std::int64_t user_id, std::int64_t channel_id) {
  // The join time comes from now_time_text, so every join gets a fresh time even when it replaces
  // a row of the same pair.
  return execute_alone(db,
                       "INSERT OR REPLACE INTO voice_sessions (user_id, channel_id, joined_at, is_speaking, "
                       "is_muted, is_deafened) VALUES (?, ?, ?, 0, 0, 0)",
                       user_id, channel_id, now_time_text());
}

AppResult<void> leave_voice_channel(Database& db, std::int64_t user_id, std::int64_t channel_id) {
  return execute_alone(db, "DELETE FROM voice_sessions WHERE user_id = ? AND channel_id = ?", user_id, channel_id);
}

// Clears the user's rows in every channel at once, without needing to know which channels they are
// in.
AppResult<void> leave_all_voice_channels(Database& db, std::int64_t user_id) {
  return execute_alone(db, "DELETE FROM voice_sessions WHERE user_id = ?", user_id);
}

AppResult<void> set_voice_muted(Database& db, std::int64_t user_id, std::int64_t channel_id, bool muted) {
  return execute_alone(db, "UPDATE voice_sessions SET is_muted = ? WHERE user_id = ? AND channel_id = ?", muted,
                       user_id, channel_id);
}

AppResult<void> set_voice_deafened(Database& db, std::int64_t user_id, std::int64_t channel_id, bool deafened) {
  return execute_alone(db, "UPDATE voice_sessions SET is_deafened = ? WHERE user_id = ? AND channel_id = ?", deafened,
                       user_id, channel_id);
}

AppResult<std::vector<VoiceParticipant>> get_voice_sessions(ConnectionSource db) {
  // The statement and its rows stay on the one connection that with_connection lends for the call.
  return db.with_connection([&](Connection& connection) -> AppResult<std::vector<VoiceParticipant>> {
    auto stmt = connection.prepare(
        "SELECT vs.id, vs.user_id, vs.channel_id, u.username, u.display_name, u.avatar_url, vs.joined_at, "
        "vs.is_speaking, vs.is_muted, vs.is_deafened FROM voice_sessions vs JOIN users u ON vs.user_id = u.id "
        "ORDER BY vs.joined_at");
    if (!stmt) return Err(std::move(stmt).error());
    // A failure in any row's read_participant makes the whole list an error instead of skipping
    // that participant.
    return stmt->fetch_all(read_participant);
  });
}

}  // namespace qm::db
