// Groups and grants through the administration requests: the hierarchy
// rules with their texts, the owner's protections, and the change notice.

#include <gtest/gtest.h>

#include "admin_test_support.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using testing::AdminTest;
using testing::error_json;
using testing::kDenied;
using testing::kSuccess;

// Builds a CreateGroup body by plain concatenation: color is spliced in raw, so the default "null"
// becomes JSON null and a colour has to be passed with its own quotes, as the cases below do; name
// is not escaped and must not contain a quote.
std::string create_group_json(const std::string& name, int position, const std::string& color = "null") {
  return R"({"CreateGroup":{"name":")" + name + R"(","description":null,"color":)" + color +
         R"(,"position":)" + std::to_string(position) + "}}";
}
// The request name becomes the single top-level key, for example AddUserToGroup or
// RemoveUserFromGroup, and both ids are written as bare JSON numbers.
std::string membership_json(const char* request, std::int64_t user_id, std::int64_t group_id) {
  return std::string(R"({")") + request + R"(":{"user_id":)" + std::to_string(user_id) + R"(,"group_id":)" +
         std::to_string(group_id) + "}}";
}
// channel is spliced in raw like color: "null" asks for a server-wide grant, while a decimal id
// string scopes the grant to that channel.
std::string grant_json(const char* request, std::int64_t group_id, const std::string& permission,
                       const std::string& channel = "null") {
  return std::string(R"({")") + request + R"(":{"group_id":)" + std::to_string(group_id) + R"(,"permission":")" +
         permission + R"(","channel_id":)" + channel + "}}";
}

// Expected refusal texts are compared verbatim against error_json output, so any change of wording
// in the handlers has to be repeated here.
const std::string kCreateRank = "Cannot create role with equal or higher hierarchy, or cannot set hierarchy to 100+";
const std::string kEditRank = "Cannot edit role with equal or higher hierarchy";
const std::string kMoveRank = "Cannot edit role with equal or higher hierarchy, or cannot set hierarchy to 100+";
const std::string kTargetRank = "You cannot modify roles of users with equal or higher hierarchy.";
const std::string kOwnersRoles = "Only the server owner can change the owner's roles.";

class GroupRequests : public AdminTest {
 protected:
  // An administrator by group: rank 100, the gate open, not the owner.
  std::unique_ptr<testing::TestSession> administrator(const std::string& name) {
    // member() yields a plain session, and joining the seeded Administrator group, looked up by
    // name, is the only step that sets this session apart.
    auto session = member(name);
    join(id_of(*session), group_id("Administrator"));
    return session;
  }
};

TEST_F(GroupRequests, CreationChecksTheColourFirstThenTheHierarchy) {
  struct Case {
    std::string request;
    std::string expected;
  };
  // The cases share one database and run in order. "top" at 100 is refused on rank. "bad" is also
  // at 100 but reports its colour, which shows the colour is checked first. "#12345" is one digit
  // short. The second "high" fails only because the first was just created. A negative position
  // and mixed-case hex are both accepted.
  const Case cases[] = {
      {create_group_json("top", 100), error_json(kCreateRank)},
      {create_group_json("bad", 100, R"("#12345g")"), error_json("Invalid color format. Use #RRGGBB.")},
      {create_group_json("short", 5, R"("#12345")"), error_json("Invalid color format. Use #RRGGBB.")},
      {create_group_json("high", 99), kSuccess},
      {create_group_json("high", 98), error_json("Error: Group name already exists")},
      {create_group_json("deep", -5, R"("#A0b1C2")"), kSuccess},
  };
  for (const Case& c : cases) {
    auto replies = ask(*owner, c.request);
    // Asserting first keeps front() from being called on an empty vector.
    ASSERT_FALSE(replies.empty()) << c.request;
    EXPECT_EQ(replies.front(), c.expected) << c.request;
  }
  // The stored rows show that the default "null" colour is kept as SQL NULL and a mixed-case
  // colour is stored exactly as sent.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM user_groups WHERE color IS NULL AND name = 'high'"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM user_groups WHERE color = '#A0b1C2'"), 1);

  // An administrator by group stands at 100: 99 is his ceiling too, and he
  // cannot place a group at his own rank.
  auto admin = administrator("ada");
  // Rank 100 does not lift the ceiling: 99 is still the highest he may create.
  EXPECT_EQ(answer(*admin, create_group_json("mid", 99)), kSuccess);
  auto mia = member("mia");
  // mia can shape groups at rank 30 but is not an administrator, so creating at 30 fails; equal
  // rank counts as too high, which puts her ceiling at 29.
  join(id_of(*mia), group("keepers", 30, {Permission::ManagePermissions}));
  EXPECT_EQ(answer(*mia, create_group_json("peer", 30)), error_json(kCreateRank));
}

TEST_F(GroupRequests, TheRankDecidesGroupShapingEvenForAdministrators) {
  auto admin = administrator("ada");
  const auto admins = group_id("Administrator");
  const auto defaults = group_id("Default");
  // Administrator sits at the requester's own rank of 100, so even an administrator is refused on
  // rank when granting to it.
  EXPECT_EQ(answer(*admin, grant_json("GrantGroupPermission", admins, "manage_webhooks")), error_json(kEditRank));
  // The upper-case spelling without an underscore is accepted and stored as ManageUsers with no
  // channel, which the lookup below checks against the pair (ManageUsers, nullopt).
  EXPECT_EQ(ask(*admin, grant_json("GrantGroupPermission", defaults, "MANAGEUSERS")).front(), kSuccess);
  auto check = db::get_group_permissions(*state->db, defaults);
  ASSERT_TRUE(check);
  EXPECT_NE(std::find(check->begin(), check->end(), std::pair(Permission::ManageUsers, std::optional<std::int64_t>())),
            check->end());
  // An unknown permission name gets an empty answer rather than a refusal text.
  EXPECT_EQ(answer(*admin, grant_json("GrantGroupPermission", defaults, "fly")), "");
  EXPECT_EQ(answer(*admin, R"({"DeleteGroup":{"group_id":)" + std::to_string(admins) + "}}"),
            error_json("Cannot delete role with equal or higher hierarchy"));
  // Default sits below the requester, yet it is refused with its own text, so deleting it is
  // barred apart from rank.
  EXPECT_EQ(answer(*admin, R"({"DeleteGroup":{"group_id":)" + std::to_string(defaults) + "}}"),
            error_json("Error: Cannot delete the default group"));
  // Moving Default to 100 breaks the ceiling. Moving Administrator to 5 fails because its current
  // rank already equals the requester's. Moving Default to 12 satisfies both checks.
  EXPECT_EQ(answer(*admin, R"({"UpdateGroupPosition":{"group_id":)" + std::to_string(defaults) + R"(,"position":100}})"),
            error_json(kMoveRank));
  EXPECT_EQ(answer(*admin, R"({"UpdateGroupPosition":{"group_id":)" + std::to_string(admins) + R"(,"position":5}})"),
            error_json(kMoveRank));
  EXPECT_EQ(ask(*admin, R"({"UpdateGroupPosition":{"group_id":)" + std::to_string(defaults) + R"(,"position":12}})")
                .front(),
            kSuccess);
  // The owner shapes every group, Administrator included.
  EXPECT_EQ(ask(*owner, grant_json("RevokeGroupPermission", admins, "manage_webhooks")).front(), kSuccess);
}

TEST_F(GroupRequests, RevokingServerWideLeavesTheChannelGrantAndTheReverse) {
  // The channel is inserted straight into SQL; created_by 1 is the id these tests treat as the
  // owner's.
  exec("INSERT INTO channels (name, created_by, created_at, is_text, is_voice, position) "
       "VALUES ('news', 1, '2026-01-01T00:00:00+00:00', 1, 0, 1)");
  const auto channel = std::to_string(scalar_int("SELECT id FROM channels WHERE name = 'news'"));
  const auto crew = group("crew", 20);
  // A grant is keyed by permission and channel together, so the server-wide grant and the channel
  // grant coexist, and a revoke with a null channel removes only the server-wide one.
  EXPECT_EQ(ask(*owner, grant_json("GrantGroupPermission", crew, "manage_messages")).front(), kSuccess);
  EXPECT_EQ(ask(*owner, grant_json("GrantGroupPermission", crew, "manage_messages", channel)).front(), kSuccess);
  EXPECT_EQ(ask(*owner, grant_json("RevokeGroupPermission", crew, "manage_messages")).front(), kSuccess);
  // The listing is an array of [name, channel] pairs, and only the channel-scoped pair is left
  // after the revoke.
  EXPECT_EQ(answer(*owner, R"({"GetGroupPermissions":{"group_id":)" + std::to_string(crew) + "}}"),
            R"({"PermissionResponse":{"GroupPermissions":{"group_id":)" + std::to_string(crew) +
                R"(,"permissions":[["manage_messages",)" + channel + "]]}}}");
  EXPECT_EQ(ask(*owner, grant_json("GrantGroupPermission", crew, "manage_messages")).front(), kSuccess);
  // This is the reverse case: revoking with the channel id leaves the server-wide grant, shown as
  // null.
  EXPECT_EQ(ask(*owner, grant_json("RevokeGroupPermission", crew, "manage_messages", channel)).front(), kSuccess);
  EXPECT_EQ(answer(*owner, R"({"GetGroupPermissions":{"group_id":)" + std::to_string(crew) + "}}"),
            R"({"PermissionResponse":{"GroupPermissions":{"group_id":)" + std::to_string(crew) +
                R"(,"permissions":[["manage_messages",null]]}}})");
  // Revoking what is not granted succeeds; an unknown group lists nothing.
  EXPECT_EQ(ask(*owner, grant_json("RevokeGroupPermission", crew, "drive_read")).front(), kSuccess);
  // Id 4242 is taken to be absent; the reply still echoes that id with an empty list instead of an
  // error.
  EXPECT_EQ(answer(*owner, R"({"GetGroupPermissions":{"group_id":4242}})"),
            R"({"PermissionResponse":{"GroupPermissions":{"group_id":4242,"permissions":[]}}})");
}

TEST_F(GroupRequests, MembershipRulesWithoutTheGate) {
  // A member with manage_users only, at rank 50.
  auto mia = member("mia");
  // mia holds manage_users at rank 50 but not the Administrator role, so every hierarchy rule
  // applies to her.
  join(id_of(*mia), group("wardens", 50, {Permission::ManageUsers}));
  auto low = member("low");
  auto peer = member("peer");
  join(id_of(*peer), group("peers", 50));
  const auto forty = group("forty", 40);
  const auto fifty = group_id("peers");
  struct Case {
    const char* request;
    std::int64_t user_id;
    std::int64_t group_id;
    std::string expected;
  };
  // In order: forty (40 < 50) may be given to low; fifty equals her rank and may not; peer at 50
  // is out of reach even for a lower group; user 1 is the owner; the removals mirror the adds; and
  // low finally leaves forty again.
  const Case cases[] = {
      {"AddUserToGroup", id_of(*low), forty, kSuccess},
      {"AddUserToGroup", id_of(*low), fifty, error_json("You can only assign roles below your own hierarchy.")},
      {"AddUserToGroup", id_of(*peer), forty, error_json(kTargetRank)},
      {"AddUserToGroup", 1, forty, error_json(kOwnersRoles)},
      {"RemoveUserFromGroup", id_of(*low), fifty, error_json("You can only modify roles below your own hierarchy.")},
      {"RemoveUserFromGroup", id_of(*peer), forty, error_json(kTargetRank)},
      {"RemoveUserFromGroup", id_of(*low), forty, kSuccess},
  };
  for (const Case& c : cases) {
    auto replies = ask(*mia, membership_json(c.request, c.user_id, c.group_id));
    ASSERT_FALSE(replies.empty()) << c.request << " " << c.user_id << " " << c.group_id;
    EXPECT_EQ(replies.front(), c.expected) << c.request << " " << c.user_id << " " << c.group_id;
  }
  // After forty is added and removed, low holds only Default, so adding forty left his Default
  // membership in place.
  EXPECT_EQ(groups_of(id_of(*low)), std::vector<std::string>{"Default"});
}

TEST_F(GroupRequests, TheAdministratorRoleAndTheOwnersMemberships) {
  auto admin = administrator("ada");
  auto bob = member("bob");
  const auto admins = group_id("Administrator");
  const auto defaults = group_id("Default");
  // The gate lifts the hierarchy rules of membership changes...
  EXPECT_EQ(ask(*admin, membership_json("AddUserToGroup", id_of(*bob), admins)).front(), kSuccess);
  // ...but not the Administrator role's, nor the owner's.
  EXPECT_EQ(answer(*admin, membership_json("RemoveUserFromGroup", id_of(*bob), admins)),
            error_json("Only the server owner can manage the Administrator role."));
  // The owner's Default membership is protected just like his other groups.
  EXPECT_EQ(answer(*admin, membership_json("RemoveUserFromGroup", 1, defaults)), error_json(kOwnersRoles));
  // The group "extra" is created inline here and found again by name further down.
  EXPECT_EQ(answer(*admin, membership_json("AddUserToGroup", 1, group("extra", 5))), error_json(kOwnersRoles));
  // Even the owner cannot take himself out of Administrator.
  EXPECT_EQ(answer(*owner, membership_json("RemoveUserFromGroup", 1, admins)),
            error_json("The server owner cannot be removed from the Administrator role."));
  EXPECT_EQ(ask(*owner, membership_json("RemoveUserFromGroup", id_of(*bob), admins)).front(), kSuccess);
  EXPECT_EQ(ask(*owner, membership_json("AddUserToGroup", 1, group_id("extra"))).front(), kSuccess);
}

TEST_F(GroupRequests, NobodyIsLeftWithoutAGroup) {
  auto bob = member("bob");
  const auto defaults = group_id("Default");
  const auto crew = group("crew", 20, {Permission::ManageMessages});
  join(id_of(*bob), crew);
  // Out of his last group, a member lands in Default again.
  EXPECT_EQ(ask(*owner, membership_json("RemoveUserFromGroup", id_of(*bob), defaults)).front(), kSuccess);
  // Leaving Default while still in crew leaves crew alone, with no Default added back.
  EXPECT_EQ(groups_of(id_of(*bob)), std::vector<std::string>{"crew"});
  // Removing his last group puts him back in Default.
  EXPECT_EQ(ask(*owner, membership_json("RemoveUserFromGroup", id_of(*bob), crew)).front(), kSuccess);
  EXPECT_EQ(groups_of(id_of(*bob)), std::vector<std::string>{"Default"});
  // Removing Default when it is his only group still reports success, yet he stays in Default.
  EXPECT_EQ(ask(*owner, membership_json("RemoveUserFromGroup", id_of(*bob), defaults)).front(), kSuccess);
  EXPECT_EQ(groups_of(id_of(*bob)), std::vector<std::string>{"Default"});

  // Deleting a group moves its members into Default once, and its grants go
  // at the next check.
  join(id_of(*bob), crew);
  // The result wraps a boolean: the first test is that the check ran, the second is its verdict.
  auto manage = db::check_permission(*state->db, id_of(*bob), Permission::ManageMessages, std::nullopt);
  ASSERT_TRUE(manage && *manage);
  EXPECT_EQ(ask(*owner, R"({"DeleteGroup":{"group_id":)" + std::to_string(crew) + "}}").front(), kSuccess);
  EXPECT_EQ(groups_of(id_of(*bob)), std::vector<std::string>{"Default"});
  // After the delete, the same check runs without error but answers false, because crew's
  // ManageMessages grant no longer reaches bob.
  manage = db::check_permission(*state->db, id_of(*bob), Permission::ManageMessages, std::nullopt);
  ASSERT_TRUE(manage);
  EXPECT_FALSE(*manage);
}

TEST_F(GroupRequests, AChangeIsAnnouncedOnceAfterTheRequestersSuccessAndARefusalNotAtAll) {
  auto mia = member("mia");
  // Subscribing before any request lets every later notice be seen.
  auto listener = state->broadcast_tx->subscribe();
  // The refusals cover no rights at all, rank, a duplicate name and an unknown permission with an
  // empty answer; none of them may broadcast.
  EXPECT_EQ(answer(*mia, create_group_json("mine", 1)), kDenied);
  EXPECT_EQ(answer(*owner, create_group_json("top", 100)), error_json(kCreateRank));
  EXPECT_EQ(answer(*owner, create_group_json("Default", 3)), error_json("Error: Group name already exists"));
  EXPECT_EQ(answer(*owner, grant_json("GrantGroupPermission", group_id("Default"), "nothing")), "");
  EXPECT_EQ(listener.try_receive().status, runtime::BroadcastStatus::Empty);

  // The requester gets exactly one reply, and the broadcast carries the same success text exactly
  // once, as the second receive returning Empty confirms.
  EXPECT_EQ(ask(*owner, create_group_json("fresh", 3)), std::vector<std::string>{kSuccess});
  auto notice = listener.try_receive();
  ASSERT_EQ(notice.status, runtime::BroadcastStatus::Message);
  EXPECT_EQ(server_message_to_json(notice.message->message()), kSuccess);
  EXPECT_EQ(listener.try_receive().status, runtime::BroadcastStatus::Empty);
}

}  // namespace
}  // namespace qm::handlers
