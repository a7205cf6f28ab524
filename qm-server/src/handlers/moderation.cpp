/*
 * Carries out the account moderation requests after the dispatch's permission test. Deletion and
 * password reset apply their own owner, self, administrator and rank rules here. Kick, ban,
 * time-out and undo share target_refusal through refused_by_rules, which sends the refusal itself.
 * A request that passes changes the store, tells the target's live sessions (a Kicked notice or,
 * for a time-out, an Error), answers the actor with Success and logs the action; kicks and bans
 * end with withdraw_presence. Each refusal or store failure goes back as a permission error and
 * stops the request.
 */
#include "handlers/moderation.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "db/moderation.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/users.hpp"
#include "handlers/moderation_actions.hpp"
#include "handlers/password.hpp"
#include "handlers/voice.hpp"
#include "logging/log.hpp"
#include "session/registry.hpp"
#include "session/token_refreshes.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::handlers {
namespace {

constexpr std::string_view kAccountDeleted = "Your account has been deleted.";
constexpr std::string_view kPasswordWasReset = "Your password was reset by an admin. Please log in again.";

// Deletion and reset act on another account only from strictly above it;
// the owner stands above everyone.
Task<bool> ranks_above_account(const session::AppState& state, std::int64_t actor_id, std::int64_t target_id) {
  // The owner passes without any rank read. For others, a rank that cannot be read counts as 0. An
  // actor of rank 5 passes over a target of 3 but not over another 5, and two unreadable ranks (0
  // against 0) are refused.
  if (actor_id == kServerOwnerId) co_return true;
  auto read_actor = [actor_id](db::Database& d) { return db::get_user_max_position(d, actor_id); };
  auto actor = co_await db::run(state.db, std::move(read_actor));
  auto read_target = [target_id](db::Database& d) { return db::get_user_max_position(d, target_id); };
  auto target = co_await db::run(state.db, std::move(read_target));
  co_return (actor ? *actor : 0) > (target ? *target : 0);
}

Task<bool> holds_admin_access(const session::AppState& state, std::int64_t user_id) {
  auto admin = co_await db::check_permission(state.db, user_id, db::Permission::AdminAccess, std::nullopt);
  co_return admin && *admin;
}

// The moderation tests after the dispatch's permission test: the refusal,
// or none when the request may go on.
Task<std::optional<std::string>> moderation_check(SessionContext& session, ModerationAction action,
                                                  std::int64_t target_id) {
  // current_user is read without a test, so this must only run on a logged-in session.
  auto refused = co_await target_refusal(session.state, action, session.current_user->id, target_id);
  co_return refused;
}

// True when refused: the refusal has been sent.
Task<bool> refused_by_rules(SessionContext& session, ModerationAction action, std::int64_t target_id) {
  std::optional<std::string> refusal = co_await moderation_check(session, action, target_id);
  if (!refusal) co_return false;
  co_await reply_permission_error(session, std::move(*refusal));
  co_return true;
}

Task<void> moderation_success(SessionContext& session) {
  PermissionResponse out(PermissionResponse::Success{});
  co_await reply_permission(session, std::move(out));
}

}  // namespace

Task<void> handle_delete_user(SessionContext& session, PermissionRequest::DeleteUser request, bool) {
  session::AppState& state = session.state;
  const std::int64_t actor_id = session.current_user->id;
  const std::int64_t target_id = request.user_id;
  // The tests run in this order: owner, self, administrator, rank. The first that fails sends its
  // text and ends the request, and only the owner gets past this first test on the owner's
  // account.
  if (target_id == kServerOwnerId && actor_id != kServerOwnerId) {
    co_await reply_permission_error(session, "The server owner cannot be deleted.");
    co_return;
  }
  if (target_id == actor_id) {
    co_await reply_permission_error(session, "You cannot delete yourself");
    co_return;
  }
  // The short-circuit lets the owner skip the admin_access read. Any other actor is refused on a
  // target holding admin_access, even one of lower rank.
  const bool target_is_admin = actor_id != kServerOwnerId && co_await holds_admin_access(state, target_id);
  if (target_is_admin) {
    co_await reply_permission_error(session, "Only the Super Admin can delete other administrators");
    co_return;
  }
  const bool above = co_await ranks_above_account(state, actor_id, target_id);
  if (!above) {
    co_await reply_permission_error(session, "You can only delete users with a lower role hierarchy.");
    co_return;
  }
  // The name is read before the store deletion, while the account still exists, for the log line
  // below.
  const std::string target_name = co_await resolve_display_name(state, target_id);

  // Tokens are revoked first: should the deletion fail, the account stays
  // and logs in again with its password, never with a token meant to die.
  auto remove = [target_id](db::Database& d) -> AppResult<void> {
    // Both steps run in one store job. The outcome of raising the token version is discarded, so
    // the deletion goes ahead even if that step fails.
    if (target_id >= 2) (void)db::increment_token_version(d, target_id);
    return db::delete_user(d, target_id);
  };
  auto deleted = co_await db::run(state.db, std::move(remove));
  if (!deleted) {
    co_await reply_permission_error(session, deleted.error().display());
    co_return;
  }

  // The steps run in this order: Kicked to the live sessions, the registry entry removed, the
  // token-refresh record dropped, the offline status broadcast, the voice relay cut, and then the
  // voice-session list republished.
  co_await send_kicked(state, target_id, std::string(kAccountDeleted));
  state.user_sessions->remove(target_id);
  // The refresh record is to be forgotten only while user_sessions no longer holds the user, as
  // the lambda checks when forget_if calls it.
  if (state.token_refreshes)
    state.token_refreshes->forget_if(target_id, [&] { return !state.user_sessions->contains(target_id); });
  co_await session::broadcast_user_status(state, target_id, false);
  if (state.voice_server) state.voice_server->disconnect_voice_user(target_id);
  co_await announce_voice_sessions(state);
  QM_INFO(log::kWs, "'{}' deleted user '{}'", session_log_name(session.current_user), target_name);
  co_await moderation_success(session);
}

Task<void> handle_reset_password(SessionContext& session, PermissionRequest::ResetPassword request, bool) {
  session::AppState& state = session.state;
  const std::int64_t actor_id = session.current_user->id;
  const std::int64_t target_id = request.user_id;
  if (target_id == kServerOwnerId && actor_id != kServerOwnerId) {
    co_await reply_permission_error(session, "Only the server owner can reset the owner's password.");
    co_return;
  }
  // Resetting one's own password skips the rank read. Otherwise the actor must rank strictly above
  // the target, and the owner always does.
  const bool above = target_id == actor_id || co_await ranks_above_account(state, actor_id, target_id);
  if (!above) {
    co_await reply_permission_error(session, "You can only reset passwords of users with a lower role hierarchy.");
    co_return;
  }
  // The length is counted in UTF-8 scalar values, not bytes, so a letter of several bytes counts
  // once. An actor who fails the rules above hears that refusal first.
  if (utf8_scalar_count(request.new_password) < kMinPasswordLength) {
    co_await reply_permission_error(session, "New password must be at least 6 characters.");
    co_return;
  }
  auto reset = co_await db::reset_password(state.db, target_id, std::move(request.new_password));
  if (!reset) {
    co_await reply_permission_error(session, reset.error().display());
    co_return;
  }
  // A reset of one's own password leaves one's sessions open; another user's sessions are sent
  // Kicked with the reset notice.
  if (target_id != actor_id) co_await send_kicked(state, target_id, std::string(kPasswordWasReset));
  co_await moderation_success(session);
}

Task<void> handle_kick_user(SessionContext& session, PermissionRequest::KickUser request, bool) {
  const std::int64_t target_id = request.user_id;
  if (co_await refused_by_rules(session, ModerationAction::Kick, target_id)) co_return;
  session::AppState& state = session.state;
  // The kick stores no ban or time-out. Kicked closes the sessions, the actor is answered, and
  // only then are the status and voice presence withdrawn.
  co_await send_kicked(state, target_id, std::string(kKickedReason));
  co_await moderation_success(session);
  const std::string target_name = co_await resolve_display_name(state, target_id);
  QM_INFO(log::kWs, "'{}' kicked '{}'", session_log_name(session.current_user), target_name);
  co_await withdraw_presence(state, target_id);
}

Task<void> handle_ban_user(SessionContext& session, PermissionRequest::BanUser request, bool) {
  const std::int64_t target_id = request.user_id;
  if (co_await refused_by_rules(session, ModerationAction::Ban, target_id)) co_return;
  session::AppState& state = session.state;
  // The ban is stored, with the token version raised, before anyone is told. A store failure goes
  // back to the actor, and the target stays connected.
  auto banned = co_await ban_account(state, target_id, request.duration_days);
  if (!banned) {
    co_await reply_permission_error(session, banned.error().display());
    co_return;
  }
  co_await send_kicked(state, target_id, std::string(kBannedReason));
  co_await moderation_success(session);
  const std::string target_name = co_await resolve_display_name(state, target_id);
  // A ban without duration_days has no end and is logged as permanent.
  if (request.duration_days) {
    QM_INFO(log::kWs, "'{}' banned '{}' for {} day(s) — reason: {}", session_log_name(session.current_user),
            target_name, *request.duration_days, request.reason);
  } else {
    QM_INFO(log::kWs, "'{}' banned '{}' permanently — reason: {}", session_log_name(session.current_user),
            target_name, request.reason);
  }
  co_await withdraw_presence(state, target_id);
}

Task<void> handle_timeout_user(SessionContext& session, PermissionRequest::TimeoutUser request, bool) {
  const std::int64_t target_id = request.user_id;
  if (co_await refused_by_rules(session, ModerationAction::Timeout, target_id))
    co_return;
  session::AppState& state = session.state;
  // The target keeps its sessions and gets the time-out notice as an Error message rather than
  // Kicked.
  auto timed_out = co_await time_out_account(state, target_id, request.duration_minutes);
  if (!timed_out) {
    co_await reply_permission_error(session, timed_out.error().display());
    co_return;
  }
  co_await moderation_success(session);
  {
    ServerMessage notice(ServerMessage::Error{
        fmt::format("You have been timed out for {} minutes and cannot send messages.", request.duration_minutes)});
    co_await session::send_to_user(state, target_id, std::move(notice));
  }
  const std::string target_name = co_await resolve_display_name(state, target_id);
  QM_INFO(log::kWs, "'{}' timed out '{}' for {} minutes", display_name_or_unnamed(session.current_user),
          target_name, request.duration_minutes);
}

Task<void> handle_undo_timeout(SessionContext& session, PermissionRequest::UndoTimeout request, bool) {
  const std::int64_t target_id = request.user_id;
  // For UndoTimeout only the rank test applies, and lifting one's own time-out passes it.
  if (co_await refused_by_rules(session, ModerationAction::UndoTimeout, target_id))
    co_return;
  session::AppState& state = session.state;
  auto lifted = co_await lift_timeout(state, target_id);
  if (!lifted) {
    co_await reply_permission_error(session, lifted.error().display());
    co_return;
  }
  co_await moderation_success(session);
  const std::string target_name = co_await resolve_display_name(state, target_id);
  QM_INFO(log::kWs, "'{}' removed timeout for '{}'", display_name_or_unnamed(session.current_user), target_name);
}

Task<void> handle_unban_user(SessionContext& session, PermissionRequest::UnbanUser request, bool) {
  session::AppState& state = session.state;
  const std::int64_t target_id = request.user_id;
  // Unbanning is a store change only: no owner, self or rank test runs here, and no session is
  // told.
  auto unban = [target_id](db::Database& d) { return db::unban_user(d, target_id); };
  auto unbanned = co_await db::run(state.db, std::move(unban));
  if (!unbanned) {
    co_await reply_permission_error(session, unbanned.error().display());
    co_return;
  }
  co_await moderation_success(session);
  const std::string target_name = co_await resolve_display_name(state, target_id);
  QM_INFO(log::kWs, "'{}' unbanned '{}'", session_log_name(session.current_user), target_name);
}

}  // namespace qm::handlers
