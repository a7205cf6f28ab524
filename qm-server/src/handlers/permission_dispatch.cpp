/*
 * Routes every administration and preference request through one compile-time table.
 * dispatch_permission_request drops requests before log-in, computes the administration gate once,
 * then indexes kRunners by the request variant's index. Each runner reads its row in kRoutes and
 * lets passes decide from the row's Needs, the gate and at most one permission check. It then
 * either answers with the row's refusal or moves the request into its handler along with the gate
 * flag. Two static_asserts tie kRoutes to the variant: one row per alternative, in the same order.
 */
#include "handlers/permission_dispatch.hpp"

#include "handlers/preferences.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/permissions.hpp"
#include "handlers/admin_replies.hpp"
#include "handlers/dm_lists.hpp"
#include "handlers/groups.hpp"
#include "handlers/identity.hpp"
#include "handlers/moderation.hpp"
#include "handlers/server_operations.hpp"
#include "handlers/server_upkeep.hpp"
#include "handlers/slash_commands.hpp"
#include "handlers/user_directory.hpp"
#include "handlers/webhooks.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using Request = PermissionRequest;
using Variant = decltype(PermissionRequest::value);

// What a request needs before its handler runs.
enum class Needs : std::uint8_t {
  Nothing,   // acts on the user's own data or on what every member may read
  Gate,      // the administration gate
  GateElse,  // the gate, or else `permission` (on the request's channel where one is named)
  Only,      // `permission`, whatever the gate says (administrators pass it anyway)
  Discard,   // accepted and dropped: no test, no answer
  Handler,   // the handler makes its own test
};

// A member's own preferences: the gate plays no part in them.
Task<void> set_notification_level(SessionContext& s, Request::SetChannelNotificationLevel r, bool) {
  // Adapts a preference handler that takes no gate flag to the AdminHandler shape a Route stores;
  // the third argument is accepted and ignored.
  return handle_set_channel_notification_level(s, std::move(r));
}
Task<void> get_notification_level(SessionContext& s, Request::GetChannelNotificationLevel r, bool) {
  return handle_get_channel_notification_level(s, std::move(r));
}
Task<void> ignore_user(SessionContext& s, Request::IgnoreUser r, bool) { return handle_ignore_user(s, std::move(r)); }
Task<void> unignore_user(SessionContext& s, Request::UnignoreUser r, bool) {
  return handle_unignore_user(s, std::move(r));
}
// The request carries nothing the handler reads, so only the session is passed on.
Task<void> get_ignored_users(SessionContext& s, Request::GetIgnoredUsers, bool) { return handle_get_ignored_users(s); }

// One table row for request type R. Rows are constexpr, so run_route can branch on `served` with
// if constexpr. The member pointer `channel` names which field of R holds the channel id without
// the table knowing R's layout.
template <class R>
struct Route {
  Needs needs = Needs::Nothing;
  Permission permission = Permission::AdminAccess;
  // The channel the permission is asked on; none: server-wide.
  std::int64_t R::*channel = nullptr;
  // Sent when the test fails; empty: the refusal is silent.
  std::string_view refusal = kPermissionDenied;
  // False until the request's handler joins: until then the request is
  // answered by nothing at all.
  bool served = false;
  // Called with the session, the moved request and the gate flag; null while `served` is false.
  AdminHandler<R> handler = nullptr;

  // The same row, served by `h`.
  constexpr Route by(AdminHandler<R> h) const {
    // Returns a changed copy instead of altering the row, so each entry of kRoutes stays one
    // constant expression.
    Route out = *this;
    out.served = true;
    out.handler = h;
    return out;
  }
};

// The refusal is empty, but a Nothing row always passes, so it is never sent.
template <class R>
constexpr Route<R> anyone() {
  return {Needs::Nothing, {}, nullptr, {}};
}
template <class R>
constexpr Route<R> gate() {
  // A refused request gets the generic denial text.
  return {Needs::Gate, {}, nullptr, kPermissionDenied};
}
template <class R>
constexpr Route<R> gate_else(Permission permission, std::string_view refusal) {
  return {Needs::GateElse, permission, nullptr, refusal};
}
template <class R>
constexpr Route<R> gate_else_on(Permission permission, std::int64_t R::*channel, std::string_view refusal) {
  return {Needs::GateElse, permission, channel, refusal};
}
template <class R>
constexpr Route<R> only(Permission permission, std::string_view refusal) {
  return {Needs::Only, permission, nullptr, refusal};
}
template <class R>
constexpr Route<R> discard() {
  // These rows never get .by, so `served` stays false and run_route returns before any test or
  // reply.
  return {Needs::Discard, {}, nullptr, {}};
}
template <class R>
constexpr Route<R> own_check() {
  // passes lets such a request through; any refusal is up to the handler.
  return {Needs::Handler, {}, nullptr, {}};
}

// Named refusals for the table rows: kSilent is empty, which run_route reads as no reply on
// refusal.
constexpr std::string_view kGeneric = kPermissionDenied;
constexpr std::string_view kSilent = {};

// One row per request, in the order of the request enum. A request whose
// handler joins later gets it here: `.by(handler)` at the end of its row.
constexpr auto kRoutes = std::tuple{
    anyone<Request::GetUserPermissions>().by(handle_get_user_permissions),
    gate<Request::GetServerMetrics>().by(handle_get_server_metrics),
    gate<Request::CreateGroup>().by(handle_create_group),
    gate<Request::DeleteGroup>().by(handle_delete_group),
    gate_else<Request::AddUserToGroup>(Permission::ManageUsers, kGeneric).by(handle_add_user_to_group),
    gate_else<Request::RemoveUserFromGroup>(Permission::ManageUsers, kGeneric).by(handle_remove_user_from_group),
    gate<Request::GrantGroupPermission>().by(handle_grant_group_permission),
    gate<Request::RevokeGroupPermission>().by(handle_revoke_group_permission),
    gate<Request::UpdateGroupPosition>().by(handle_update_group_position),
    gate<Request::GetAllUsers>().by(handle_get_all_users),
    gate_else<Request::GetAllGroups>(Permission::ManageUsers, kGeneric).by(handle_get_all_groups),
    discard<Request::GetUsersByGroup>(),
    gate<Request::GetGroupPermissions>().by(handle_get_group_permissions),
    discard<Request::GrantChannelAccess>(),
    gate<Request::CreateUser>().by(handle_create_user),
    gate<Request::DeleteUser>().by(handle_delete_user),
    gate<Request::ResetPassword>().by(handle_reset_password),
    only<Request::KickUser>(Permission::ManageUsers, kGeneric).by(handle_kick_user),
    only<Request::BanUser>(Permission::ManageUsers, "You don't have permission to ban users.").by(handle_ban_user),
    only<Request::TimeoutUser>(Permission::ManageUsers, "You don't have permission to timeout users.")
        .by(handle_timeout_user),
    only<Request::UndoTimeout>(Permission::ManageUsers, "You don't have permission to remove timeouts.")
        .by(handle_undo_timeout),
    gate_else_on<Request::SetSlowMode>(Permission::ManageMessages, &Request::SetSlowMode::channel_id,
                                       "You don't have permission to set slow mode.")
        .by(handle_set_slow_mode),
    gate_else<Request::UnbanUser>(Permission::ManageUsers, "You don't have permission to unban users.")
        .by(handle_unban_user),
    gate<Request::ClearMessages>().by(handle_clear_messages),
    gate<Request::BackupDatabase>().by(handle_backup_database),
    gate<Request::RestartServer>().by(handle_restart_server),
    gate<Request::EmergencyStop>().by(handle_emergency_stop),
    gate<Request::GetServerSettings>().by(handle_get_server_settings),
    gate<Request::UpdateServerSetting>().by(handle_update_server_setting),
    anyone<Request::UpdateIdentity>().by(handle_update_identity),
    anyone<Request::SetAccentColor>().by(handle_set_accent_color),
    anyone<Request::GetAccentColor>().by(handle_get_accent_color),
    anyone<Request::SetAvatarColor>().by(handle_set_avatar_color),
    anyone<Request::GetAvatarColor>().by(handle_get_avatar_color),
    anyone<Request::GetSocialUserList>().by(handle_get_social_user_list),
    anyone<Request::GetRecentDMs>().by(handle_get_recent_dms),
    anyone<Request::MarkRead>().by(handle_mark_read),
    anyone<Request::HidePrivateChat>().by(handle_hide_private_chat),
    gate_else_on<Request::GetWebhooks>(Permission::ManageWebhooks, &Request::GetWebhooks::channel_id, kSilent)
        .by(handle_get_webhooks),
    gate_else_on<Request::CreateWebhook>(Permission::ManageWebhooks, &Request::CreateWebhook::channel_id, kSilent)
        .by(handle_create_webhook),
    gate_else<Request::DeleteWebhook>(Permission::ManageWebhooks, kSilent).by(handle_delete_webhook),
    only<Request::PruneMedia>(Permission::PruneAttachments, kGeneric).by(handle_prune_media),
    gate<Request::GetBannedIps>().by(handle_get_banned_ips),
    gate<Request::UnbanIp>().by(handle_unban_ip),
    anyone<Request::SetChannelNotificationLevel>().by(set_notification_level),
    anyone<Request::GetChannelNotificationLevel>().by(get_notification_level),
    anyone<Request::IgnoreUser>().by(ignore_user),
    anyone<Request::UnignoreUser>().by(unignore_user),
    anyone<Request::GetIgnoredUsers>().by(get_ignored_users),
    anyone<Request::GetSlashCommands>().by(handle_get_slash_commands),
    gate_else<Request::CreateSlashCommand>(Permission::ManageWebhooks, kSilent).by(handle_create_slash_command),
    gate_else<Request::DeleteSlashCommand>(Permission::ManageWebhooks, kSilent).by(handle_delete_slash_command),
    // Its test depends on the command named: the handler makes it.
    own_check<Request::ExecuteSlashCommand>().by(handle_execute_slash_command),
};

// Compares each row's type with Route of the variant alternative at the same index. Route is
// templated on the request type, so a row out of place or for the wrong request has a different
// type and the fold yields false.
template <std::size_t... I>
constexpr bool routes_follow_the_enum(std::index_sequence<I...>) {
  return (std::is_same_v<std::tuple_element_t<I, std::remove_const_t<decltype(kRoutes)>>,
                         Route<std::variant_alternative_t<I, Variant>>> &&
          ...);
}
// Together with the order check below, every variant alternative has exactly one row, at its own
// index.
static_assert(std::tuple_size_v<std::remove_const_t<decltype(kRoutes)>> == std::variant_size_v<Variant>,
              "one route per request");
static_assert(routes_follow_the_enum(std::make_index_sequence<std::variant_size_v<Variant>>{}),
              "routes in the order of the request enum");

// check_permission's result may be a failure or an empty answer; both count as not granted, so a
// store error ends in refusal.
Task<bool> granted(const session::AppState& state, std::int64_t user_id, Permission permission,
                   std::optional<std::int64_t> channel_id) {
  auto allowed = co_await db::check_permission(state.db, user_id, permission, channel_id);
  co_return allowed && *allowed;
}

// Nothing and Handler always pass, Discard never does, and Gate takes the gate as it is. GateElse
// passes on an open gate and otherwise falls through to the permission check, as Only always does.
// Example: SetSlowMode on channel 7 with the gate closed asks for manage_messages on channel 7.
template <class R>
Task<bool> passes(const SessionContext& session, const Route<R>& route, const R& request, bool gate_open) {
  switch (route.needs) {
    case Needs::Nothing:
    case Needs::Handler:
      co_return true;
    case Needs::Discard:
      co_return false;
    case Needs::Gate:
      co_return gate_open;
    case Needs::GateElse:
      if (gate_open) co_return true;
      break;
    case Needs::Only:
      break;
  }
  // With no channel member pointer the id stays empty and the check is server-wide.
  std::optional<std::int64_t> channel_id;
  if (route.channel != nullptr) channel_id = request.*(route.channel);
  // current_user is dereferenced without a test: dispatch_permission_request returns before any
  // runner when the session is not logged in.
  const bool allowed = co_await granted(session.state, session.current_user->id, route.permission, channel_id);
  co_return allowed;
}

// One instantiation per variant index, so the row and the request type are fixed at compile time.
template <std::size_t I>
Task<void> run_route(SessionContext& session, Variant& request, bool gate_open) {
  using R = std::variant_alternative_t<I, Variant>;
  constexpr Route<R> route = std::get<I>(kRoutes);
  // An unserved row compiles to an immediate return: no test, no reply and no handler call.
  if constexpr (!route.served) {
    co_return;
  } else {
    // The index matches the one the dispatcher took from this same variant, so std::get finds this
    // alternative.
    R& fields = std::get<I>(request);
    const bool allowed = co_await passes(session, route, fields, gate_open);
    if (!allowed) {
      // An empty refusal drops the request silently; any other text goes back as a permission
      // error.
      if (!route.refusal.empty()) co_await reply_permission_error(session, std::string(route.refusal));
      co_return;
    }
    // The fields are moved into the handler, which receives the gate result already computed
    // instead of asking the store again.
    co_await route.handler(session, std::move(fields), gate_open);
  }
}

using Runner = Task<void> (*)(SessionContext&, Variant&, bool);

// Builds one function pointer per alternative in index order, so kRunners[i] serves alternative i.
template <std::size_t... I>
constexpr std::array<Runner, sizeof...(I)> make_runners(std::index_sequence<I...>) {
  return {&run_route<I>...};
}

constexpr auto kRunners = make_runners(std::make_index_sequence<std::variant_size_v<Variant>>{});

}  // namespace

// The second check runs only when the first is refused, so a holder of admin_access costs one
// check.
Task<bool> admin_gate(const session::AppState& state, std::int64_t user_id) {
  const bool admin = co_await granted(state, user_id, Permission::AdminAccess, std::nullopt);
  if (admin) co_return true;
  const bool manager = co_await granted(state, user_id, Permission::ManagePermissions, std::nullopt);
  co_return manager;
}

Task<void> dispatch_permission_request(SessionContext& session, PermissionRequest request) {
  // Before log-in there is no current user, so the request is dropped without any reply.
  if (!session.logged_in()) co_return;
  // Computed for every request, also for those that never consult it.
  const bool gate_open = co_await admin_gate(session.state, session.current_user->id);
  // The runner gets the variant by reference and moves its own alternative out.
  co_await kRunners[request.value.index()](session, request.value, gate_open);
}

}  // namespace qm::handlers
