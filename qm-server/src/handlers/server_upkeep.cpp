/*
 * Answers channel and server upkeep requests: slow mode, the IP ban list, clearing messages and
 * pruning old attachments. Store work goes through store_slow_mode or db::run, and the answer is a
 * PermissionResponse. Follow-up work runs only after the store reported success: logging and
 * pushing channel lists for slow mode, forgetting failed-login counts for an unbanned address.
 */
#include "handlers/server_upkeep.hpp"

#include <string>
#include <vector>

#include "db/messages.hpp"
#include "db/moderation.hpp"
#include "db/retention.hpp"
#include "db/run.hpp"
#include "handlers/moderation_actions.hpp"
#include "logging/log.hpp"

namespace qm::handlers {
namespace {

// The answer for upkeep that writes only: Success, or an Error with the store's display text.
Task<void> upkeep_answer(SessionContext& session, const AppResult<void>& done) {
  if (!done) {
    co_await reply_permission_error(session, done.error().display());
    co_return;
  }
  PermissionResponse out(PermissionResponse::Success{});
  co_await reply_permission(session, std::move(out));
}

}  // namespace

Task<void> handle_set_slow_mode(SessionContext& session, PermissionRequest::SetSlowMode request, bool) {
  session::AppState& state = session.state;
  auto stored = co_await store_slow_mode(state, request.channel_id, request.delay_seconds);
  // The requester is answered before the log line and the channel-list push.
  co_await upkeep_answer(session, stored);
  if (!stored) co_return;
  QM_INFO(log::kWs, "'{}' set slow mode to {} seconds for channel {}", display_name_or_unnamed(session.current_user),
          request.delay_seconds, request.channel_id);
  co_await push_channel_lists(state);
}

Task<void> handle_get_banned_ips(SessionContext& session, PermissionRequest::GetBannedIps, bool) {
  auto read = [](db::Database& d) { return db::get_banned_ips(d); };
  auto bans = co_await db::run(session.state.db, std::move(read));
  if (!bans) {
    co_await reply_permission_error(session, bans.error().display());
    co_return;
  }
  std::vector<IpBan> entries;
  entries.reserve(bans->size());
  for (db::BannedIp& ban : *bans)
    entries.emplace_back(std::move(ban.ip), std::move(ban.reason).value_or(std::string()), ban.banned_until);
  PermissionResponse out(PermissionResponse::BannedIps{std::move(entries)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_unban_ip(SessionContext& session, PermissionRequest::UnbanIp request, bool) {
  session::AppState& state = session.state;
  auto unban = [ip = request.ip](db::Database& d) { return db::unban_ip(d, ip); };
  auto lifted = co_await db::run(state.db, std::move(unban));
  co_await upkeep_answer(session, lifted);
  // A failed unban was already answered with its error and leaves the failed-login counts alone.
  if (!lifted) co_return;
  // The store keeps an address in one canonical spelling; the guard counts
  // it as the connection gave it. Either way the address starts afresh.
  state.failed_logins->forget(request.ip);
  // When the canonical spelling equals the address as sent, forget runs only once.
  if (const std::string canonical = db::canonical_ip(request.ip); canonical != request.ip)
    state.failed_logins->forget(canonical);
}

Task<void> handle_clear_messages(SessionContext& session, PermissionRequest::ClearMessages, bool) {
  auto clear = [](db::Database& d) { return db::clear_all_messages(d); };
  auto cleared = co_await db::run(session.state.db, std::move(clear));
  co_await upkeep_answer(session, cleared);
}

Task<void> handle_prune_media(SessionContext& session, PermissionRequest::PruneMedia, bool) {
  session::AppState& state = session.state;
  auto read_days = [](db::Database& d) { return db::read_retention_days(d); };
  // The store gives the day count directly; zero means pruning is switched off and is answered
  // "Disabled".
  const std::uint32_t days = co_await db::run(state.db, std::move(read_days));
  if (days == 0) {
    co_await reply_permission_error(session, "Disabled");
    co_return;
  }
  // The folder uploads are served from, whatever a setting names: files are
  // removed there and nowhere else.
  auto prune = [folder = state.storage_dir, days](db::Database& d) {
    return db::prune_attachments_before(d, folder, days);
  };
  auto pruned = co_await db::run(state.db, std::move(prune));
  if (!pruned) {
    co_await reply_permission_error(session, pruned.error().display());
    co_return;
  }
  // The store's result is sent back in MediaPruned.
  PermissionResponse out(PermissionResponse::MediaPruned{*pruned});
  co_await reply_permission(session, std::move(out));
}

}  // namespace qm::handlers
