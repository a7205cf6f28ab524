// The administration gate and the refusal table: which request answers what
// for which grants, and what is dropped without a word.

#include <gtest/gtest.h>

#include "admin_test_support.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using testing::AdminTest;
using testing::kDenied;

// How a reply starts ("" for no reply at all).
std::string head(const std::string& reply, std::size_t length) { return reply.substr(0, length); }

// Every row uses a fresh member m0, m1, … with its own group at position 20, so no grant carries
// over between rows.
TEST_F(AdminTest, RefusalTableByGrantsHeld) {
  struct Case {
    const char* request;
    std::optional<Permission> held;  // server-wide, through a group of position 20
    std::string expected;            // the start of the only reply; "" for silence
  };
  const std::string denied = kDenied;
  // The first four rows need no grant; MarkRead answers nothing, and so do GetUsersByGroup and
  // GrantChannelAccess even with AdminAccess.
  const Case cases[] = {
      {R"("GetUserPermissions")", std::nullopt, R"({"PermissionResponse":{"UserPermissions")"},
      {R"("GetAccentColor")", std::nullopt, R"({"PermissionResponse":{"AccentColor":null}})"},
      {R"("GetRecentDMs")", std::nullopt, R"({"PermissionResponse":{"RecentDMs":[]}})"},
      {R"({"MarkRead":{"other_user_id":1}})", std::nullopt, ""},
      {R"("GetAllUsers")", std::nullopt, denied},
      {R"("GetAllUsers")", Permission::ManageUsers, denied},
      {R"("GetAllUsers")", Permission::ManagePermissions, R"({"PermissionResponse":{"AllUsers")"},
      {R"("GetAllUsers")", Permission::AdminAccess, R"({"PermissionResponse":{"AllUsers")"},
      {R"("GetAllGroups")", std::nullopt, denied},
      {R"("GetAllGroups")", Permission::ManageUsers, R"({"PermissionResponse":{"AllGroups")"},
      {R"({"GetGroupPermissions":{"group_id":1}})", Permission::ManageUsers, denied},
      {R"({"GetGroupPermissions":{"group_id":1}})", Permission::ManagePermissions,
       R"({"PermissionResponse":{"GroupPermissions")"},
      {R"({"CreateUser":{"username":"x1","password":"p","email":null,"is_admin":false}})", Permission::ManageUsers,
       denied},
      {R"({"CreateGroup":{"name":"g","description":null,"color":null,"position":1}})", std::nullopt, denied},
      {R"({"AddUserToGroup":{"user_id":1,"group_id":1}})", std::nullopt, denied},
      {R"({"DeleteGroup":{"group_id":999}})", Permission::SendMessage, denied},
      {R"({"GetUsersByGroup":{"group_id":1}})", Permission::AdminAccess, ""},
      {R"({"GrantChannelAccess":{"user_id":1,"channel_id":1,"permissions":["view_channel"]}})",
       Permission::AdminAccess, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "m" + std::to_string(n++);
    auto session = member(name);
    if (c.held) join(id_of(*session), group("g-" + name, 20, {*c.held}));
    const std::string reply = answer(*session, c.request);
    // The grant is printed as its integer value, or -1 when the row holds none.
    EXPECT_EQ(head(reply, c.expected.size()), c.expected) << c.request << " with grant " << (c.held ? int(*c.held) : -1);
    // head with length 0 is always empty, so the prefix check passes for any reply; silent rows
    // therefore also require the whole reply to be empty.
    if (c.expected.empty()) {
      EXPECT_EQ(reply, "") << c.request;
    }
  }
}

TEST_F(AdminTest, TheOwnerPassesEveryTestWithoutGroupsOrGrants) {
  // The owner is stripped of every group, so only the owner status can explain passing.
  exec("DELETE FROM group_memberships WHERE user_id = 1");
  for (const char* request : {R"("GetAllUsers")", R"("GetAllGroups")", R"({"GetGroupPermissions":{"group_id":1}})"}) {
    EXPECT_NE(answer(*owner, request).find("PermissionResponse"), std::string::npos) << request;
    // answer sends the request again, so the two checks look at two separate replies.
    EXPECT_EQ(answer(*owner, request).find("Error"), std::string::npos) << request;
  }
  auto metrics = ask(*owner, R"("GetServerMetrics")");
  // GetServerMetrics produces two messages, the metrics reply and then a Hello, and both are
  // checked.
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].rfind(R"({"PermissionResponse":{"ServerMetrics":{"cpu_usage":)", 0), 0u) << metrics[0];
  EXPECT_EQ(metrics[1], R"({"Hello":{"version":"0.9.100","protocol_version":6,"min_protocol_version":6}})");
}

TEST_F(AdminTest, NothingIsAnsweredBeforeLogIn) {
  // This session never logs in.
  testing::TestSession anonymous(*state);
  for (const char* request : {R"("GetUserPermissions")", R"("GetAllUsers")", R"("GetSocialUserList")",
                              R"({"CreateGroup":{"name":"g","description":null,"color":null,"position":1}})",
                              R"({"GetUsersByGroup":{"group_id":1}})"}) {
    EXPECT_TRUE(ask(anonymous, request).empty()) << request;
  }
  // The CreateGroup above made nothing: group_id gives -1 for a name that does not exist.
  EXPECT_EQ(group_id("g"), -1);
}

TEST_F(AdminTest, TheGateFollowsGrantsFromOneRequestToTheNext) {
  auto mia = member("mia");
  const auto ops = group("ops", 20, {});
  join(id_of(*mia), ops);
  // Grants are read on each request: granting and revoking through the store change the answer
  // without a new log-in.
  EXPECT_EQ(answer(*mia, R"("GetAllUsers")"), kDenied);
  ASSERT_TRUE(db::grant_group_permission(*state->db, ops, Permission::ManagePermissions, std::nullopt));
  EXPECT_NE(answer(*mia, R"("GetAllUsers")"), kDenied);
  ASSERT_TRUE(db::revoke_group_permission(*state->db, ops, Permission::ManagePermissions, std::nullopt));
  EXPECT_EQ(answer(*mia, R"("GetAllUsers")"), kDenied);
}

}  // namespace
}  // namespace qm::handlers
