/*
 * Holds the moderation rules and the store and session steps that moderation requests and slash
 * actions share. texts_of gives each action its refusal texts, and an empty owner or self text
 * turns that test off. owner_or_self_refusal and rank_refusal read these texts, and target_refusal
 * runs the two in order. The store steps go through db::run and hand back its result, while
 * kick_out and ban_out chain them with send_kicked and withdraw_presence in a fixed order.
 */
#include "handlers/moderation_actions.hpp"

#include <boost/asio/this_coro.hpp>

#include "db/moderation.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/users.hpp"
#include "db/voice_sessions.hpp"
#include "handlers/voice.hpp"
#include "logging/log.hpp"
#include "runtime/spawn.hpp"
#include "session/channel_push.hpp"
#include "session/registry.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::handlers {
namespace {

struct ActionTexts {
  std::string_view permission;
  std::string_view owner;  // empty: no owner test
  std::string_view self;   // empty: acting on oneself is allowed
  std::string_view rank;
};

// UndoTimeout breaks out to the return after the switch, which leaves its owner and self texts
// empty, so neither test applies to it.
constexpr ActionTexts texts_of(ModerationAction action) {
  switch (action) {
    case ModerationAction::Kick:
      return {"You don't have permission to do that.", "The server owner cannot be kicked.",
              "You cannot kick yourself.", "You can only kick users with a lower role hierarchy."};
    case ModerationAction::Ban:
      return {"You don't have permission to ban users.", "The server owner cannot be banned.",
              "You cannot ban yourself.", "You can only ban users with a lower role hierarchy."};
    case ModerationAction::Timeout:
      return {"You don't have permission to timeout users.", "The server owner cannot be timed out.",
              "You cannot time out yourself.", "You can only time out users with a lower role hierarchy."};
    case ModerationAction::UndoTimeout:
      break;
  }
  return {"You don't have permission to remove timeouts.", {}, {},
          "You can only remove timeouts for users with a lower role hierarchy."};
}

Task<std::int32_t> moderation_rank(const session::AppState& state, std::int64_t user_id) {
  auto read = [user_id](db::Database& d) { return db::get_user_max_position(d, user_id); };
  auto rank = co_await db::run(state.db, std::move(read));
  co_return rank ? *rank : 0;
}

Task<bool> moderator_holds(const session::AppState& state, std::int64_t user_id, db::Permission permission,
                 std::optional<std::int64_t> channel_id) {
  auto allowed = co_await db::check_permission(state.db, user_id, permission, channel_id);
  // A failed check and a denied one both give false.
  co_return allowed && *allowed;
}

}  // namespace

std::string_view moderation_permission_refusal(ModerationAction action) { return texts_of(action).permission; }

Task<bool> may_moderate(const session::AppState& state, std::int64_t actor_id) {
  // manage_users is checked without a channel, so only a server-wide grant counts.
  const bool allowed = co_await moderator_holds(state, actor_id, db::Permission::ManageUsers, std::nullopt);
  co_return allowed;
}

std::optional<std::string> owner_or_self_refusal(ModerationAction action, std::int64_t actor_id,
                                                 std::int64_t target_id) {
  const ActionTexts texts = texts_of(action);
  // The owner test runs first, so an owner who targets themself gets the owner text, not the self
  // text.
  if (!texts.owner.empty() && target_id == kServerOwnerId) return std::string(texts.owner);
  if (!texts.self.empty() && target_id == actor_id) return std::string(texts.self);
  return std::nullopt;
}

Task<std::optional<std::string>> rank_refusal(const session::AppState& state, ModerationAction action,
                                              std::int64_t actor_id, std::int64_t target_id) {
  const std::int32_t actor_rank = co_await moderation_rank(state, actor_id);
  const std::int32_t target_rank = co_await moderation_rank(state, target_id);
  // Example: actor rank 4 over target rank 2 passes. Equal ranks of 3 and 3 are refused unless the
  // action is UndoTimeout and the actor is the target.
  if (actor_rank > target_rank) co_return std::nullopt;
  if (action == ModerationAction::UndoTimeout && actor_id == target_id) co_return std::nullopt;
  co_return std::string(texts_of(action).rank);
}

Task<std::optional<std::string>> target_refusal(const session::AppState& state, ModerationAction action,
                                                std::int64_t actor_id, std::int64_t target_id) {
  if (auto refused = owner_or_self_refusal(action, actor_id, target_id)) co_return refused;
  auto refused = co_await rank_refusal(state, action, actor_id, target_id);
  co_return refused;
}

Task<void> send_kicked(const session::AppState& state, std::int64_t user_id, std::string reason) {
  // share_final_message makes the notice each session's last message, and that is what closes the
  // session once the notice is written.
  ws::OutgoingMessage notice = ws::share_final_message(ServerMessage(ServerMessage::Kicked{std::move(reason)}));
  co_await session::send_to_user(state, user_id, std::move(notice));
}

Task<void> withdraw_presence(session::AppState& state, std::int64_t user_id) {
  co_await session::broadcast_user_status(state, user_id, false);
  // The result of leaving the voice channels is discarded, so a failed store write does not stop
  // the relay disconnect or the list announcement.
  auto leave = [user_id](db::Database& d) { return db::leave_all_voice_channels(d, user_id); };
  (void)co_await db::run(state.db, std::move(leave));
  // Without a voice server, only the stored voice sessions are cleared.
  if (state.voice_server) state.voice_server->disconnect_voice_user(user_id);
  co_await announce_voice_sessions(state);
}

Task<AppResult<void>> ban_account(const session::AppState& state, std::int64_t user_id,
                                  std::optional<std::uint32_t> days) {
  auto ban = [user_id, days](db::Database& d) -> AppResult<void> {
    // QM_TRY returns the ban's failure at once, so the token version is raised only after the ban
    // is stored.
    QM_TRY(db::ban_user(d, user_id, days));
    return db::increment_token_version(d, user_id);
  };
  auto banned = co_await db::run(state.db, std::move(ban));
  co_return banned;
}

Task<AppResult<void>> time_out_account(const session::AppState& state, std::int64_t user_id, std::int64_t minutes) {
  // The end time is taken from the clock here, when the request runs, not later when the store job
  // runs.
  const DateTime until = db::end_after_minutes(DateTime::now(), minutes);
  auto set = [user_id, until](db::Database& d) { return db::set_user_timeout(d, user_id, until); };
  auto done = co_await db::run(state.db, std::move(set));
  co_return done;
}

Task<AppResult<void>> lift_timeout(const session::AppState& state, std::int64_t user_id) {
  auto clear = [user_id](db::Database& d) { return db::clear_user_timeout(d, user_id); };
  auto done = co_await db::run(state.db, std::move(clear));
  co_return done;
}

Task<void> kick_out(session::AppState& state, std::int64_t user_id, std::string reason) {
  co_await send_kicked(state, user_id, std::move(reason));
  co_await withdraw_presence(state, user_id);
}

Task<AppResult<void>> ban_out(session::AppState& state, std::int64_t user_id, std::optional<std::uint32_t> days,
                              std::string reason) {
  auto banned = co_await ban_account(state, user_id, days);
  // On a failed ban nothing is sent: the target is neither kicked nor withdrawn.
  if (!banned) co_return banned;
  co_await kick_out(state, user_id, std::move(reason));
  co_return banned;
}

Task<bool> may_set_slow_mode(const session::AppState& state, std::int64_t actor_id, std::int64_t channel_id,
                             bool gate_open) {
  // An open gate returns at once, without reading the store.
  if (gate_open) co_return true;
  const bool allowed = co_await moderator_holds(state, actor_id, db::Permission::ManageMessages, channel_id);
  co_return allowed;
}

Task<AppResult<void>> store_slow_mode(const session::AppState& state, std::int64_t channel_id,
                                      std::uint32_t delay_seconds) {
  auto set = [channel_id, delay_seconds](db::Database& d) { return db::set_slow_mode(d, channel_id, delay_seconds); };
  auto done = co_await db::run(state.db, std::move(set));
  co_return done;
}

Task<void> push_channel_lists(const session::AppState& state) {
  // The snapshot is taken now, so sessions that join later are not in it. The push runs as a
  // spawned task whose failure is logged under "channel-list push" and never returned to the
  // caller.
  session::SessionSnapshot snapshot = session::snapshot_user_sessions(state);
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::spawn_logged(executor, session::push_channel_list_task(std::move(snapshot), state.db), log::kWs,
                        "channel-list push");
}

}  // namespace qm::handlers
