/*
 * Serves the direct-message sidebar requests. Each store access goes through db::run, which hands
 * the lambda the store's Database; the lambdas capture user and partner ids by value rather than
 * the session. The recent list is built from two separate reads joined here.
 */
#include "handlers/dm_lists.hpp"

#include <unordered_map>
#include <vector>

#include "db/dm_state.hpp"
#include "db/run.hpp"

namespace qm::handlers {
namespace {

// The two reads answer_recent needs: the partners in the order the store returns them, and unread
// counts keyed by partner id.
struct RecentReads {
  std::vector<std::int64_t> partners;
  std::unordered_map<std::int64_t, std::int64_t> unread;  // empty when its read failed
};

AppResult<RecentReads> read_recent(db::Database& d, std::int64_t user_id) {
  auto partners = db::get_recent_dm_partners(d, user_id);
  // A failed partner read fails the whole answer, while a failed unread read only leaves every
  // count at 0.
  if (!partners) return Err(std::move(partners).error());
  RecentReads out{std::move(*partners), {}};
  if (auto unread = db::get_dm_unread_counts(d, user_id)) out.unread = std::move(*unread);
  return out;
}

// The recent list, or nothing when the partners cannot be read.
Task<void> answer_recent(SessionContext& session) {
  auto read = [user_id = session.current_user->id](db::Database& d) { return read_recent(d, user_id); };
  auto recent = co_await db::run(session.state.db, std::move(read));
  if (!recent) co_return;
  std::vector<UnreadCount> entries;
  entries.reserve(recent->partners.size());
  // Example: partners {7, 9} with unread {9: 3} give (7, 0) and (9, 3). A partner without an
  // unread entry reads 0.
  for (std::int64_t partner : recent->partners) {
    auto found = recent->unread.find(partner);
    entries.emplace_back(partner, found == recent->unread.end() ? 0 : found->second);
  }
  PermissionResponse out(PermissionResponse::RecentDMs{std::move(entries)});
  co_await reply_permission(session, std::move(out));
}

}  // namespace

// The gate flag is ignored; the list goes to whoever current_user is.
Task<void> handle_get_recent_dms(SessionContext& session, PermissionRequest::GetRecentDMs, bool) {
  co_await answer_recent(session);
}

Task<void> handle_mark_read(SessionContext& session, PermissionRequest::MarkRead request, bool) {
  // An unknown partner is refused by the store; either way nothing is said.
  auto mark = [user_id = session.current_user->id, partner = request.other_user_id](db::Database& d) {
    return db::mark_dm_read(d, user_id, partner);
  };
  (void)co_await db::run(session.state.db, std::move(mark));
}

Task<void> handle_hide_private_chat(SessionContext& session, PermissionRequest::HidePrivateChat request, bool) {
  auto hide = [user_id = session.current_user->id, partner = request.other_user_id](db::Database& d) {
    return db::hide_private_chat(d, user_id, partner);
  };
  (void)co_await db::run(session.state.db, std::move(hide));
  // The list is sent whether or not the hide succeeded, so after a failed hide the partner is
  // still listed.
  co_await answer_recent(session);
}

}  // namespace qm::handlers
