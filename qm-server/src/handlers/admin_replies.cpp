/*
 * Builds the PermissionResponse replies that administration requests send. Each reply passes
 * through reply_permission, which wraps the response in a ServerMessage and queues it for this
 * session. to_permission_grants converts stored grants into their wire form.
 */
#include "handlers/admin_replies.hpp"

#include "session/registry.hpp"

namespace qm::handlers {

Task<void> reply_permission(SessionContext& session, PermissionResponse response) {
  ServerMessage out(ServerMessage::PermissionResponse{std::move(response)});
  co_await session.reply(std::move(out));
}

Task<void> reply_permission_error(SessionContext& session, std::string text) {
  PermissionResponse out(PermissionResponse::Error{std::move(text)});
  co_await reply_permission(session, std::move(out));
}

Task<void> reply_success_or_error(SessionContext& session, const AppResult<void>& done) {
  // A failed result is reported by its error's display text.
  PermissionResponse out = done ? PermissionResponse(PermissionResponse::Success{})
                                : PermissionResponse(PermissionResponse::Error{done.error().display()});
  co_await reply_permission(session, std::move(out));
}

Task<void> send_permission_denied(SessionContext& session) {
  co_await reply_permission_error(session, std::string(kPermissionDenied));
}

Task<void> succeed_with_change_notice(SessionContext& session) {
  {
    // The requester's own Success is queued before the broadcast is published, so its answer comes
    // ahead of the notice it also receives.
    PermissionResponse out(PermissionResponse::Success{});
    co_await reply_permission(session, std::move(out));
  }
  // Without receivers the notice is lost, which is nobody's concern.
  (void)session::publish(*session.state.broadcast_tx,
                    ServerMessage(ServerMessage::PermissionResponse{PermissionResponse(PermissionResponse::Success{})}));
}

std::vector<PermissionGrant> to_permission_grants(const db::PermissionList& list) {
  std::vector<PermissionGrant> out;
  out.reserve(list.size());
  // Each permission travels as its name from db::permission_name, paired with the channel as
  // stored.
  for (const auto& [permission, channel] : list) out.emplace_back(std::string(db::permission_name(permission)), channel);
  return out;
}

}  // namespace qm::handlers
