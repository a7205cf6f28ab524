/*
 * Carries out group (role) requests: each handler checks its own rank rule through the store, runs
 * one store call through db::run, and answers through finish_change or a permission reply.
 * rank_of, may_manage and find_group turn store failures into the most restrictive value (rank 0,
 * "no", no group), so a failing read ends as a refusal rather than an error. gate_open is read
 * only by the two membership handlers, where it skips the rank rule. The owner rules for
 * memberships and for the Administrator group hold whatever the flag says.
 */
#include "handlers/groups.hpp"

#include <optional>
#include <string>
#include <vector>

#include "db/groups.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "handlers/identity.hpp"

namespace qm::handlers {
namespace {

// The user id treated as the server owner by every owner rule below; it is compared with both the
// requester's and the member's id.
constexpr std::int64_t kOwner = 1;

// A rank that cannot be read counts as 0, so the request ends in the
// matching refusal rather than failing.
Task<std::int32_t> rank_of(const session::AppState& state, std::int64_t user_id) {
  auto read = [user_id](db::Database& d) { return db::get_user_max_position(d, user_id); };
  auto rank = co_await db::run(state.db, std::move(read));
  co_return rank ? *rank : 0;
}

// A question that fails counts as "no".
Task<bool> may_manage(const session::AppState& state, std::int64_t user_id, std::int64_t group_id) {
  auto ask = [user_id, group_id](db::Database& d) { return db::can_manage_group(d, user_id, group_id); };
  auto allowed = co_await db::run(state.db, std::move(ask));
  co_return allowed && *allowed;
}

// The group as the group list shows it; none when it does not exist or the
// list cannot be read.
Task<std::optional<UserGroup>> find_group(const session::AppState& state, std::int64_t group_id) {
  // One group is found by reading the whole list and scanning it, so the cost grows with the
  // number of groups.
  auto read = [](db::Database& d) { return db::get_all_groups(d); };
  auto groups = co_await db::run(state.db, std::move(read));
  if (!groups) co_return std::nullopt;
  for (UserGroup& group : *groups) {
    if (group.id == group_id) co_return std::move(group);
  }
  co_return std::nullopt;
}

// Succeeds with the change notice, or answers the store's failure.
Task<void> finish_change(SessionContext& session, const AppResult<void>& done) {
  if (!done) {
    co_await reply_permission_error(session, done.error().display());
    co_return;
  }
  // Reached only after the store call succeeded, so a failed write never announces a change.
  co_await succeed_with_change_notice(session);
}

// Only the owner changes the owner's memberships, whatever else the asker may do.
constexpr std::string_view kOwnersRoles = "Only the server owner can change the owner's roles.";

// The rank rule of a membership change the gate did not open: the group must
// sit below the requester, and so must the member unless it is the owner.
// The refusal's text, if any; `group_below` says which change it is.
Task<std::optional<std::string>> membership_rank_refusal(const session::AppState& state, std::int64_t requester,
                                                         std::int64_t member, std::int32_t group_position,
                                                         std::string_view group_below) {
  // Both ranks are read even when the first test alone refuses, and an unreadable rank counts as
  // 0. Example: with requester rank 50, a group at 50 is refused with the group_below text; a
  // group at 30 with a member of rank 60 gets the hierarchy text.
  const std::int32_t requester_rank = co_await rank_of(state, requester);
  const std::int32_t member_rank = co_await rank_of(state, member);
  // A group at exactly the requester's rank is refused too: the group must sit strictly below.
  if (group_position >= requester_rank) co_return std::string(group_below);
  // When the member is the owner, the requester is the owner as well, because both membership
  // handlers refuse anyone else earlier. Equal ranks would otherwise stop the owner from changing
  // his own memberships.
  if (member_rank >= requester_rank && member != kOwner)
    co_return "You cannot modify roles of users with equal or higher hierarchy.";
  co_return std::nullopt;
}

}  // namespace

Task<void> handle_create_group(SessionContext& session, PermissionRequest::CreateGroup request, bool) {
  const session::AppState& state = session.state;
  // The rank is read before the colour is checked, so an invalid colour still costs one store
  // call.
  const std::int32_t rank = co_await rank_of(state, session.current_user->id);
  // A colour is checked only when one is given; a request without a colour passes.
  if (request.color && !is_valid_hex_color(*request.color)) {
    co_await reply_permission_error(session, std::string(kInvalidColor));
    co_return;
  }
  // Example: rank 50 allows positions up to 49. A requester of rank 100 or more is still capped at
  // 99 by the second test.
  if (!(rank > request.position && request.position < 100)) {
    co_await reply_permission_error(
        session, "Cannot create role with equal or higher hierarchy, or cannot set hierarchy to 100+");
    co_return;
  }
  // Whatever create_group returns on success is dropped, so finish_change sees only success or the
  // error.
  auto create = [request = std::move(request)](db::Database& d) -> AppResult<void> {
    auto created = db::create_group(d, request.name, request.description, request.color, request.position);
    if (!created) return Err(std::move(created).error());
    return {};
  };
  auto created = co_await db::run(state.db, std::move(create));
  co_await finish_change(session, created);
}

Task<void> handle_delete_group(SessionContext& session, PermissionRequest::DeleteGroup request, bool) {
  const session::AppState& state = session.state;
  // Deleting relies on the store's can_manage_group alone; no rank is compared here.
  const bool manageable = co_await may_manage(state, session.current_user->id, request.group_id);
  if (!manageable) {
    co_await reply_permission_error(session, "Cannot delete role with equal or higher hierarchy");
    co_return;
  }
  auto remove = [group_id = request.group_id](db::Database& d) { return db::delete_group(d, group_id); };
  auto deleted = co_await db::run(state.db, std::move(remove));
  co_await finish_change(session, deleted);
}

Task<void> handle_add_user_to_group(SessionContext& session, PermissionRequest::AddUserToGroup request,
                                    bool gate_open) {
  const session::AppState& state = session.state;
  const std::int64_t requester = session.current_user->id;
  // Checked first and regardless of the gate: a non-owner cannot add the owner to any group, even
  // with the gate open.
  if (request.user_id == kOwner && requester != kOwner) {
    co_await reply_permission_error(session, std::string(kOwnersRoles));
    co_return;
  }
  if (!gate_open) {
    const std::optional<UserGroup> group = co_await find_group(state, request.group_id);
    // A group that cannot be found is taken as position 0. Then the group test passes for any
    // requester of rank above 0 and the store call decides; a requester of rank 0 is refused,
    // because 0 >= 0.
    auto refusal = co_await membership_rank_refusal(state, requester, request.user_id, group ? group->position : 0,
                                                    "You can only assign roles below your own hierarchy.");
    if (refusal) {
      co_await reply_permission_error(session, std::move(*refusal));
      co_return;
    }
  }
  auto add = [request](db::Database& d) { return db::add_user_to_group(d, request.user_id, request.group_id); };
  auto added = co_await db::run(state.db, std::move(add));
  co_await finish_change(session, added);
}

Task<void> handle_remove_user_from_group(SessionContext& session, PermissionRequest::RemoveUserFromGroup request,
                                         bool gate_open) {
  const session::AppState& state = session.state;
  const std::int64_t requester = session.current_user->id;
  if (request.user_id == kOwner && requester != kOwner) {
    co_await reply_permission_error(session, std::string(kOwnersRoles));
    co_return;
  }
  // The group is read outside the gate check because the Administrator rules apply even with the
  // gate open.
  const std::optional<UserGroup> group = co_await find_group(state, request.group_id);
  // The Administrator group is recognised by its name, not its id.
  if (group && group->name == db::kAdministratorGroup) {
    if (requester != kOwner) {
      co_await reply_permission_error(session, "Only the server owner can manage the Administrator role.");
      co_return;
    }
    // Even the owner cannot remove himself from the Administrator group.
    if (request.user_id == kOwner) {
      co_await reply_permission_error(session, "The server owner cannot be removed from the Administrator role.");
      co_return;
    }
  }
  if (!gate_open) {
    auto refusal = co_await membership_rank_refusal(state, requester, request.user_id, group ? group->position : 0,
                                                    "You can only modify roles below your own hierarchy.");
    if (refusal) {
      co_await reply_permission_error(session, std::move(*refusal));
      co_return;
    }
  }
  auto remove = [request](db::Database& d) {
    return db::remove_user_from_group(d, request.user_id, request.group_id);
  };
  auto removed = co_await db::run(state.db, std::move(remove));
  co_await finish_change(session, removed);
}

namespace {

enum class GrantChange { Grant, Revoke };

template <class Request>
Task<void> change_grant(SessionContext& session, Request request, GrantChange change) {
  const session::AppState& state = session.state;
  // The manage check comes before the permission name is parsed, so a refused requester gets the
  // refusal even for an unknown name.
  const bool manageable = co_await may_manage(state, session.current_user->id, request.group_id);
  if (!manageable) {
    co_await reply_permission_error(session, "Cannot edit role with equal or higher hierarchy");
    co_return;
  }
  // A name that is none of the permissions is dropped without an answer.
  const std::optional<db::Permission> permission = db::parse_permission(request.permission);
  if (!permission) co_return;
  // Captures the parsed permission, not its text, and passes channel_id on as the request gave it.
  auto write = [change, group_id = request.group_id, permission = *permission,
                channel_id = request.channel_id](db::Database& d) {
    return change == GrantChange::Grant ? db::grant_group_permission(d, group_id, permission, channel_id)
                                        : db::revoke_group_permission(d, group_id, permission, channel_id);
  };
  auto written = co_await db::run(state.db, std::move(write));
  co_await finish_change(session, written);
}

}  // namespace

Task<void> handle_grant_group_permission(SessionContext& session, PermissionRequest::GrantGroupPermission request,
                                         bool) {
  co_await change_grant(session, std::move(request), GrantChange::Grant);
}

Task<void> handle_revoke_group_permission(SessionContext& session,
                                          PermissionRequest::RevokeGroupPermission request, bool) {
  co_await change_grant(session, std::move(request), GrantChange::Revoke);
}

Task<void> handle_update_group_position(SessionContext& session, PermissionRequest::UpdateGroupPosition request,
                                        bool) {
  const session::AppState& state = session.state;
  // The new position is not compared with the requester's rank: only the
  // group's present place and the ceiling of 100 are.
  const bool manageable = co_await may_manage(state, session.current_user->id, request.group_id);
  // A position of 100 or more is refused with the same text as a failed manage check.
  if (!manageable || request.position >= 100) {
    co_await reply_permission_error(
        session, "Cannot edit role with equal or higher hierarchy, or cannot set hierarchy to 100+");
    co_return;
  }
  auto move = [request](db::Database& d) { return db::update_group_position(d, request.group_id, request.position); };
  auto moved = co_await db::run(state.db, std::move(move));
  co_await finish_change(session, moved);
}

Task<void> handle_get_all_groups(SessionContext& session, PermissionRequest::GetAllGroups, bool) {
  // No rank or manage check here: any request that reaches this handler receives every group.
  auto read = [](db::Database& d) { return db::get_all_groups(d); };
  auto groups = co_await db::run(session.state.db, std::move(read));
  // A failed read of the list sends nothing at all, unlike the grant read below, which answers
  // with the error.
  if (!groups) co_return;
  PermissionResponse out(PermissionResponse::AllGroups{std::move(*groups)});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_get_group_permissions(SessionContext& session, PermissionRequest::GetGroupPermissions request,
                                        bool) {
  auto read = [group_id = request.group_id](db::Database& d) { return db::get_group_permissions(d, group_id); };
  auto grants = co_await db::run(session.state.db, std::move(read));
  if (!grants) {
    co_await reply_permission_error(session, grants.error().display());
    co_return;
  }
  // The group id is echoed back beside the grants so the answer names the group it describes.
  PermissionResponse out(PermissionResponse::GroupPermissions{request.group_id, to_permission_grants(*grants)});
  co_await reply_permission(session, std::move(out));
}

}  // namespace qm::handlers
