#pragma once

#include <cstdint>
#include <vector>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// Who is in which voice channel, with their mute and deafen flags: the
// presence list clients are shown. The voice relay keeps its own members.

// Replaces any row of the pair: a new id, a new join time, flags cleared.
AppResult<void> join_voice_channel(Database& db, std::int64_t user_id, std::int64_t channel_id);
// Leaving, muting and deafening a pair without a row change nothing.
AppResult<void> leave_voice_channel(Database& db, std::int64_t user_id, std::int64_t channel_id);
AppResult<void> leave_all_voice_channels(Database& db, std::int64_t user_id);
AppResult<void> set_voice_muted(Database& db, std::int64_t user_id, std::int64_t channel_id, bool muted);
AppResult<void> set_voice_deafened(Database& db, std::int64_t user_id, std::int64_t channel_id, bool deafened);
// Every participant whose account exists, earliest join first.
AppResult<std::vector<VoiceParticipant>> get_voice_sessions(ConnectionSource db);

}  // namespace qm::db
