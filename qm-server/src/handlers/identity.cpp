/*
 * Handles a member's own name and colour requests. set_color and get_color serve both colour slots
 * and pick the store call by ColorSlot; every change, once stored, passes through answer_change.
 * answer_change spawns the status push as a separate task before it sends Success, so the
 * requester's answer does not wait for the others to be told. is_valid_hex_color gates both colour
 * setters before the store is touched.
 */
#include "handlers/identity.hpp"

#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "db/run.hpp"
#include "db/users.hpp"
#include "logging/log.hpp"
#include "runtime/spawn.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

// Both cases are accepted, so "#A0b1C2" passes.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The others learn of the change from a task of its own; the requester's
// answer does not wait for them.
Task<void> push_status(SessionContext& session) {
  // The push runs as a task of its own on this coroutine's executor, with state from
  // clone_app_state, and push_status returns as soon as the task is spawned.
  auto executor = co_await boost::asio::this_coro::executor;
  auto push = session::broadcast_user_status(session::clone_app_state(session.state), session.current_user->id, true);
  runtime::spawn_logged(executor, std::move(push), log::kWs, "status push");
}

Task<void> answer_change(SessionContext& session, const AppResult<void>& done) {
  // On failure nothing is pushed, so others hear nothing of a change that was not stored.
  if (!done) {
    co_await reply_permission_error(session, done.error().display());
    co_return;
  }
  co_await push_status(session);
  PermissionResponse out(PermissionResponse::Success{});
  co_await reply_permission(session, std::move(out));
}

enum class ColorSlot { Accent, Avatar };

Task<void> set_color(SessionContext& session, std::string color, ColorSlot slot) {
  // An invalid colour is answered before any store call. "#12345" (six characters) and "123456"
  // (no "#") are both refused.
  if (!is_valid_hex_color(color)) {
    co_await reply_permission_error(session, std::string(kInvalidColor));
    co_return;
  }
  auto store = [user_id = session.current_user->id, color = std::move(color), slot](db::Database& d) {
    return slot == ColorSlot::Accent ? db::set_accent_color(d, user_id, color) : db::set_avatar_color(d, user_id, color);
  };
  auto stored = co_await db::run(session.state.db, std::move(store));
  co_await answer_change(session, stored);
}

Task<void> get_color(SessionContext& session, ColorSlot slot) {
  auto read = [user_id = session.current_user->id, slot](db::Database& d) {
    return slot == ColorSlot::Accent ? db::get_accent_color(d, user_id) : db::get_avatar_color(d, user_id);
  };
  auto color = co_await db::run(session.state.db, std::move(read));
  if (!color) {
    co_await reply_permission_error(session, color.error().display());
    co_return;
  }
  // The response kind mirrors the slot chosen in the read, so the client can tell an accent answer
  // from an avatar answer.
  PermissionResponse out = slot == ColorSlot::Accent ? PermissionResponse(PermissionResponse::AccentColor{*color})
                                                     : PermissionResponse(PermissionResponse::AvatarColor{*color});
  co_await reply_permission(session, std::move(out));
}

}  // namespace

bool is_valid_hex_color(std::string_view text) {
  // The length is tested first, so text[0] is never read on empty input.
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

Task<void> handle_update_identity(SessionContext& session, PermissionRequest::UpdateIdentity request, bool) {
  // The store trims the name, keeps the once-an-hour window and refuses
  // names that are too long or taken. The session's own copy of the user
  // keeps the name it had at log-in.
  auto update = [user_id = session.current_user->id, name = std::move(request.display_name)](db::Database& d) {
    return db::update_identity(d, user_id, name);
  };
  auto updated = co_await db::run(session.state.db, std::move(update));
  // Success or the store's refusal text goes back to the requester, and only a stored change
  // triggers the status push.
  co_await answer_change(session, updated);
}

Task<void> handle_set_accent_color(SessionContext& session, PermissionRequest::SetAccentColor request, bool) {
  co_await set_color(session, std::move(request.color), ColorSlot::Accent);
}

Task<void> handle_get_accent_color(SessionContext& session, PermissionRequest::GetAccentColor, bool) {
  co_await get_color(session, ColorSlot::Accent);
}

Task<void> handle_set_avatar_color(SessionContext& session, PermissionRequest::SetAvatarColor request, bool) {
  co_await set_color(session, std::move(request.color), ColorSlot::Avatar);
}

Task<void> handle_get_avatar_color(SessionContext& session, PermissionRequest::GetAvatarColor, bool) {
  co_await get_color(session, ColorSlot::Avatar);
}

}  // namespace qm::handlers
