#pragma once

// The moderation rules and steps shared by the moderation requests and the
// built-in slash actions: who may kick, ban or time out whom (and with which
// refusal text), and what a kick, ban, time-out or slow-mode change does to
// the store, the target's sessions and everybody's view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "handlers/session_context.hpp"

namespace qm::handlers {

// The server owner: passes every permission check; only the owner acts on
// the owner's account.
inline constexpr std::int64_t kServerOwnerId = 1;

enum class ModerationAction : std::uint8_t { Kick, Ban, Timeout, UndoTimeout };

// The Kicked reasons of the moderation requests.
inline constexpr std::string_view kKickedReason = "You were kicked by a moderator.";
inline constexpr std::string_view kBannedReason = "You have been banned.";

// What a member without server-wide manage_users is told for `action`.
std::string_view moderation_permission_refusal(ModerationAction action);

// Whether the actor holds manage_users server-wide; a failed check: no.
Task<bool> may_moderate(const session::AppState& state, std::int64_t actor_id);

// The owner test, then the self test of `action` (UndoTimeout has neither):
// the refusal text of the first that fails, or none.
std::optional<std::string> owner_or_self_refusal(ModerationAction action, std::int64_t actor_id,
                                                 std::int64_t target_id);

// The rank test: the actor's rank (read first) must be strictly above the
// target's; for UndoTimeout acting on oneself also passes. A rank that cannot
// be read counts as 0. The refusal text, or none.
Task<std::optional<std::string>> rank_refusal(const session::AppState& state, ModerationAction action,
                                              std::int64_t actor_id, std::int64_t target_id);

// The owner, self and rank tests in that order (not the permission test).
Task<std::optional<std::string>> target_refusal(const session::AppState& state, ModerationAction action,
                                                std::int64_t actor_id, std::int64_t target_id);

// Kicked with `reason` as the last message of every live session of the
// user: each session is closed once the notice is written (within
// ws::kFinalMessageGrace). A user without sessions gets nothing.
Task<void> send_kicked(const session::AppState& state, std::int64_t user_id, std::string reason);

// After a kick or a ban: the user shown offline, out of every voice channel
// (stored sessions and the relay), and the new voice-session list published
// to everybody. Failures of the voice steps are skipped.
Task<void> withdraw_presence(session::AppState& state, std::int64_t user_id);

// Stores the ban (for `days`, or without end), which takes every group and
// voice session of the account, and raises its token version so that no
// saved token logs in again. Database "User not found" for an unknown id.
Task<AppResult<void>> ban_account(const session::AppState& state, std::int64_t user_id,
                                  std::optional<std::uint32_t> days);

// The time-out end: now plus `minutes` (negative counts as zero), clamped to
// the latest end the store keeps.
Task<AppResult<void>> time_out_account(const session::AppState& state, std::int64_t user_id, std::int64_t minutes);
Task<AppResult<void>> lift_timeout(const session::AppState& state, std::int64_t user_id);

// The kick as a whole: Kicked, then the presence withdrawal.
Task<void> kick_out(session::AppState& state, std::int64_t user_id, std::string reason);
// The ban as a whole: stored (as ban_account), then Kicked and the presence
// withdrawal; nothing but the store's failure when that fails.
Task<AppResult<void>> ban_out(session::AppState& state, std::int64_t user_id, std::optional<std::uint32_t> days,
                              std::string reason);

// Who may set slow mode on the channel: the administration gate, or else
// manage_messages on that channel; a failed check: no.
Task<bool> may_set_slow_mode(const session::AppState& state, std::int64_t actor_id, std::int64_t channel_id,
                             bool gate_open);
inline constexpr std::string_view kSlowModeRefusal = "You don't have permission to set slow mode.";

// Stores the channel's delay (0: off); a channel that does not exist is no
// error.
Task<AppResult<void>> store_slow_mode(const session::AppState& state, std::int64_t channel_id,
                                      std::uint32_t delay_seconds);
// Every live session gets its user's channel list again, from a task of its
// own that the caller does not wait for.
Task<void> push_channel_lists(const session::AppState& state);

}  // namespace qm::handlers
