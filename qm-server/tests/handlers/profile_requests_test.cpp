// The member directory, account creation, identity, colours and the
// direct-message lists, as members and administrators ask for them.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "admin_test_support.hpp"
#include "db/user_lookup.hpp"
#include "db/users.hpp"
#include "qm-server/tests/support/session_ready_wire.hpp"
#include "protocol/server_message.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using testing::AdminTest;
using testing::error_json;
using testing::kDenied;
using testing::kSuccess;

class ProfileRequests : public AdminTest {
 protected:
  // The one reply, decoded back into its PermissionResponse.
  PermissionResponse response(testing::TestSession& session, const std::string& body) {
    // Sends the body as a request and expects exactly one reply, a PermissionResponse; after a
    // failed expectation it returns a default value so the test can go on.
    send(session, testing::request_json(body));
    auto replies = replies_in(session);
    EXPECT_EQ(replies.size(), 1u) << body;
    if (replies.empty()) return {};
    auto* permission = std::get_if<ServerMessage::PermissionResponse>(&replies.front().value);
    EXPECT_TRUE(permission) << body;
    return permission ? permission->value : PermissionResponse{};
  }
  template <class Alternative>
  Alternative reply_of(testing::TestSession& session, const std::string& body) {
    PermissionResponse out = response(session, body);
    auto* alternative = std::get_if<Alternative>(&out.value);
    EXPECT_TRUE(alternative) << body;
    return alternative ? *alternative : Alternative{};
  }

  // Writes a direct message row straight into the store with the given creation time; the values
  // are spliced into the SQL.
  void direct_message(std::int64_t from, std::int64_t to, const std::string& at) {
    exec("INSERT INTO messages (content, user_id, recipient_id, created_at) VALUES ('hi', " + std::to_string(from) +
         ", " + std::to_string(to) + ", '" + at + "')");
  }
  // Moves the last identity change back in time so the once-per-hour rule does not block the next
  // attempt.
  void set_changed_at(std::int64_t user_id, const std::string& at) {
    exec("UPDATE users SET display_name_changed_at = '" + at + "' WHERE id = " + std::to_string(user_id));
  }
};

// The first entry with that username, or nullptr when none has it.
const UserListEntry* find_entry(const std::vector<UserListEntry>& entries, const std::string& username) {
  for (const UserListEntry& entry : entries)
    if (entry.username == username) return &entry;
  return nullptr;
}

TEST_F(ProfileRequests, OwnPermissionsForAnAdministratorAndForAMember) {
  // The new administrator is created with an empty password, and the same empty password logs it
  // in.
  ASSERT_TRUE(answer(*owner, R"({"CreateUser":{"username":"root2","password":"","email":"r@example.org","is_admin":true}})") ==
              kSuccess);
  testing::TestSession admin(*state);
  send(admin, testing::login_json("root2", ""));
  ASSERT_TRUE(admin.context.logged_in());
  admin.take();
  auto fixed = reply_of<PermissionResponse::UserPermissions>(admin, R"("GetUserPermissions")");
  // The administrator's list is a fixed set of 12 server-wide grants, with neither manage_messages
  // nor manage_webhooks among them.
  ASSERT_EQ(fixed.value.size(), 12u);
  for (const auto& [name, channel] : fixed.value) {
    EXPECT_EQ(channel, std::nullopt) << name;
    EXPECT_NE(name, "manage_messages");
    EXPECT_NE(name, "manage_webhooks");
  }
  // The new administrator passes every check and belongs to Administrator;
  // the e-mail is kept nowhere.
  EXPECT_EQ(groups_of(admin.context.current_user->id), std::vector<std::string>{"Administrator"});
  // The e-mail sent at creation shows up in no username and no display name.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM users WHERE username LIKE '%example.org%' OR "
                       "COALESCE(display_name, '') LIKE '%example.org%'"),
            0);
  EXPECT_EQ(answer(*owner, R"({"CreateUser":{"username":"root2","password":"x","email":null,"is_admin":false}})"),
            error_json("Authentication error: Username already taken"));

  exec("INSERT INTO channels (id, name, created_by, created_at, is_text, is_voice, position) "
       "VALUES (5, 'five', 1, '2026-01-01T00:00:00+00:00', 1, 0, 1)");
  auto mia = member("mia");
  const auto posters = group("posters", 20, {Permission::SendMessage});
  // posters already holds send_message server-wide from its creation; it is also granted for
  // channel 5.
  ASSERT_TRUE(db::grant_group_permission(*state->db, posters, Permission::SendMessage, 5));
  join(id_of(*mia), posters);
  auto own = reply_of<PermissionResponse::UserPermissions>(*mia, R"("GetUserPermissions")");
  // The member's own list shows send_message once, server-wide, and no entry for channel 5.
  EXPECT_EQ(std::count(own.value.begin(), own.value.end(), PermissionGrant{"send_message", std::nullopt}), 1);
  EXPECT_EQ(std::count(own.value.begin(), own.value.end(), PermissionGrant{"send_message", 5}), 0);
}

TEST_F(ProfileRequests, TheDirectoryListsEveryAccountButTheReservedOne) {
  auto mia = member("mia");
  auto bob = member("bob");
  join(id_of(*mia), group("crew", 20, {Permission::ManageMessages}));
  const auto ahead = DateTime::now().plus_seconds(3600);
  // mia gets a valid time-out an hour ahead; bob's is text that is not a time and is later
  // reported as no time-out.
  exec("UPDATE users SET timeout_until = '" + ahead.to_rfc3339_z() + "' WHERE id = " + std::to_string(id_of(*mia)));
  exec("UPDATE users SET timeout_until = 'soon' WHERE id = " + std::to_string(id_of(*bob)));
  direct_message(id_of(*bob), 1, "2026-01-01T00:00:00+00:00");

  auto all = reply_of<PermissionResponse::AllUsers>(*owner, R"("GetAllUsers")");
  std::vector<std::string> names;
  for (const UserListEntry& entry : all.value) names.push_back(entry.username);
  // The list is alphabetical rather than in creation order (mia was created before bob), and the
  // reserved account is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "mia", "owner"}));
  const UserListEntry* m = find_entry(all.value, "mia");
  ASSERT_TRUE(m);
  // The administrator's directory carries no unread counts.
  EXPECT_EQ(m->unread_count, std::nullopt);
  EXPECT_EQ(m->timeout_until, ahead.seconds);
  // mia has crew first and Default second, and crew's unset description comes back as null.
  ASSERT_EQ(m->groups.size(), 2u);
  EXPECT_EQ(m->groups[0].name, "crew");
  EXPECT_EQ(m->groups[0].description, std::nullopt);
  EXPECT_EQ(m->permissions.front(), (PermissionGrant{"drive_read", std::nullopt}));
  EXPECT_NE(std::find(m->permissions.begin(), m->permissions.end(), PermissionGrant{"manage_messages", std::nullopt}),
            m->permissions.end());
  EXPECT_EQ(find_entry(all.value, "bob")->timeout_until, std::nullopt);

  // Each entry carries what the member's own request would list.
  auto own = reply_of<PermissionResponse::UserPermissions>(*mia, R"("GetUserPermissions")");
  // The directory entry's permissions equal what mia's own GetUserPermissions answers.
  EXPECT_EQ(m->permissions, own.value);

  // The social list is for everyone: the requester included, unread counts
  // never null, no permissions.
  auto social = reply_of<PermissionResponse::SocialUserList>(*owner, R"("GetSocialUserList")");
  // The social list has the same three accounts; bob's one direct message to the owner shows as an
  // unread count of 1 on bob's entry.
  ASSERT_EQ(social.value.size(), 3u);
  EXPECT_EQ(find_entry(social.value, "bob")->unread_count, 1);
  EXPECT_EQ(find_entry(social.value, "owner")->unread_count, 0);
  EXPECT_TRUE(find_entry(social.value, "mia")->permissions.empty());
  EXPECT_EQ(reply_of<PermissionResponse::SocialUserList>(*bob, R"("GetSocialUserList")").value.size(), 3u);
}

// The user list of a log-in's SessionReady is written from pieces kept
// between changes of the accounts and groups: each change made through a
// request shows in the next log-in's list, and the text is always the
// codec's own encoding of the message.
TEST_F(ProfileRequests, ALaterLogInListsEveryChangeToTheAccountsAndTheirGroups) {
  auto mia = member("mia");
  // Logs in as the owner on a fresh session, reads the user list out of its SessionReady and ends
  // the session before returning; when no SessionReady came, the test fails and an empty list is
  // returned.
  const auto log_in_list = [&] {
    testing::TestSession session(*state);
    send(session, testing::login_json("owner", "password1"));
    while (auto sent = session.queue.second.try_receive()) {
      if (!std::holds_alternative<ServerMessage::SessionReady>((*sent)->message().value)) continue;
      std::vector<UserListEntry> users = qm::testing::read_session_ready(**sent).social_users;
      testing::run_to_end(end_session(session.context));
      return users;
    }
    ADD_FAILURE() << "no SessionReady";
    return std::vector<UserListEntry>{};
  };
  // A missing entry gives an empty list of names instead of a null dereference.
  const auto group_names = [](const UserListEntry* entry) {
    std::vector<std::string> names;
    if (entry)
      for (const UserGroup& group : entry->groups) names.push_back(group.name);
    return names;
  };

  auto before = log_in_list();
  ASSERT_TRUE(find_entry(before, "mia"));
  EXPECT_EQ(find_entry(before, "mia")->display_name, std::nullopt);
  EXPECT_EQ(group_names(find_entry(before, "mia")), (std::vector<std::string>{"Default"}));
  const auto names = [](const std::vector<UserListEntry>& users) {
    std::vector<std::string> out;
    for (const UserListEntry& entry : users) out.push_back(entry.username);
    return out;
  };
  // Only the usernames are compared between the two log-ins.
  EXPECT_EQ(names(log_in_list()), names(before)) << "nothing changed: the same list";

  // Each change below is made through a request and checked on the very next log-in's list.
  EXPECT_EQ(answer(*mia, R"({"UpdateIdentity":{"display_name":"Mia M"}})"), kSuccess);
  auto renamed = log_in_list();
  ASSERT_TRUE(find_entry(renamed, "mia"));
  EXPECT_EQ(find_entry(renamed, "mia")->display_name, "Mia M");

  EXPECT_EQ(answer(*owner, R"({"CreateGroup":{"name":"crew","description":null,"color":"#123456","position":50}})"),
            kSuccess);
  const std::int64_t crew = group_id("crew");
  EXPECT_EQ(answer(*owner, R"({"AddUserToGroup":{"user_id":)" + std::to_string(id_of(*mia)) +
                               R"(,"group_id":)" + std::to_string(crew) + "}}"),
            kSuccess);
  // The new group at position 50 comes before Default in mia's list.
  EXPECT_EQ(group_names(find_entry(log_in_list(), "mia")), (std::vector<std::string>{"crew", "Default"}));

  auto zoe = member("zoe");
  // An account created after the earlier log-ins also appears.
  EXPECT_TRUE(find_entry(log_in_list(), "zoe"));
}

TEST_F(ProfileRequests, IdentityRules) {
  auto mia = member("mia");
  auto bob = member("bob");
  const auto identity = [](const std::string& name) { return R"({"UpdateIdentity":{"display_name":")" + name + R"("}})"; };
  // The same text answers every attempt made within the hour.
  const std::string hour = error_json("Error: You can only change your identity once per hour");
  // Returns "?" when the lookup fails or finds no user, which keeps those cases apart from
  // nullopt, meaning no display name is set.
  const auto display_name = [&](std::int64_t id) {
    auto user = db::get_user_by_id(*state->db, id);
    return user && *user ? (*user)->display_name : std::optional<std::string>("?");
  };

  // Surrounding spaces are trimmed before the name is stored.
  EXPECT_EQ(answer(*mia, identity("  Mia M  ")), kSuccess);
  EXPECT_EQ(display_name(id_of(*mia)), "Mia M");
  EXPECT_EQ(answer(*mia, identity("Other")), hour);
  // A blank name within the hour is refused as well, before any other rule.
  EXPECT_EQ(answer(*mia, identity("   ")), hour);
  // A clearing counts as a change too.
  set_changed_at(id_of(*mia), "2026-01-01T00:00:00+00:00");
  // An all-blank name clears the display name to null.
  EXPECT_EQ(answer(*mia, identity("   ")), kSuccess);
  EXPECT_EQ(display_name(id_of(*mia)), std::nullopt);
  EXPECT_EQ(answer(*mia, identity("Again")), hour);

  struct Case {
    std::string name;
    std::string expected;
  };
  // Usernames are matched without regard to case, so MIA and Bob collide with mia and bob; after
  // the success with mia m, bob holds that name.
  const Case cases[] = {
      {std::string(33, 'a'), error_json("Error: Display name too long (max 32 chars)")},
      {"MIA", error_json("Error: Display name cannot match an existing username")},
      {"Bob", error_json("Error: Display name cannot match an existing username")},
      {"mia m", kSuccess},  // free again since mia cleared it
      {"MIA M", kSuccess},  // its holder may write it again in other capitals
  };
  for (const Case& c : cases) {
    // bob's last change is moved back before each case, so only the naming rules decide.
    set_changed_at(id_of(*bob), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(answer(*bob, identity(c.name)), c.expected) << c.name;
  }
  set_changed_at(id_of(*mia), "2026-01-01T00:00:00+00:00");
  // mia cannot take a name bob holds that differs only in capitals.
  EXPECT_EQ(answer(*mia, identity("Mia m")), error_json("Error: This display name is already taken"));
  // 32 characters of two bytes each are accepted.
  std::string accented;
  // Thirty-two two-byte sequences make 64 bytes; the 32-character limit counts characters, not
  // bytes.
  for (int i = 0; i < 32; ++i) accented += "\xC3\xA9";
  set_changed_at(id_of(*mia), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(answer(*mia, identity(accented)), kSuccess);
}

TEST_F(ProfileRequests, ColoursAreCheckedStoredAsSentAndPushed) {
  auto mia = member("mia");
  EXPECT_EQ(answer(*mia, R"("GetAccentColor")"), R"({"PermissionResponse":{"AccentColor":null}})");
  const std::string invalid = error_json("Invalid color format. Use #RRGGBB.");
  // Refused: no leading #, five digits, a non-hex digit, seven digits and the empty string.
  for (const char* color : {"112233", "#12345", "#12345g", "#1234567", ""})
    EXPECT_EQ(answer(*mia, std::string(R"({"SetAccentColor":{"color":")") + color + R"("}})"), invalid) << color;
  // Mixed capitals are accepted and later read back exactly as sent; the avatar colour is stored
  // apart from the accent colour.
  EXPECT_EQ(answer(*mia, R"({"SetAccentColor":{"color":"#aBcDeF"}})"), kSuccess);
  EXPECT_EQ(answer(*mia, R"({"SetAvatarColor":{"color":"#00FF7f"}})"), kSuccess);
  EXPECT_EQ(answer(*mia, R"("GetAccentColor")"), R"({"PermissionResponse":{"AccentColor":"#aBcDeF"}})");
  EXPECT_EQ(answer(*mia, R"("GetAvatarColor")"), R"({"PermissionResponse":{"AvatarColor":"#00FF7f"}})");

  // A partner of a direct conversation hears of the change.
  auto bob = member("bob");
  // A direct message row makes bob a partner of mia's conversation.
  direct_message(id_of(*bob), id_of(*mia), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(answer(*mia, R"({"SetAccentColor":{"color":"#010203"}})"), kSuccess);
  // The push runs as a task of its own, on the store's threads and the test's
  // io_context.
  bool told = false;
  // Up to 500 rounds 10 ms apart, about five seconds; a stopped io_context does nothing on poll
  // until it is restarted.
  for (int i = 0; i < 500 && !told; ++i) {
    auto& io = testing::test_io();
    if (io.stopped()) io.restart();
    io.poll();
    for (const ServerMessage& message : bob->take()) {
      if (auto* status = std::get_if<ServerMessage::UserStatusUpdate>(&message.value)) {
        // Checks the update's user, its new colour and that mia is shown online.
        told = status->user_id == id_of(*mia) && status->accent_color == "#010203" && status->is_online;
      }
    }
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(told);
}

TEST_F(ProfileRequests, DirectMessageListsAfterMessagesMarksAndHides) {
  auto mia = member("mia");
  auto bob = member("bob");
  const auto recent = [&](testing::TestSession& session) {
    return reply_of<PermissionResponse::RecentDMs>(session, R"("GetRecentDMs")").value;
  };
  // Two unread messages from bob and a later one from the owner, id 1.
  direct_message(id_of(*bob), id_of(*mia), "2026-01-01T00:00:00+00:00");
  direct_message(id_of(*bob), id_of(*mia), "2026-01-01T00:00:01+00:00");
  direct_message(1, id_of(*mia), "2026-01-01T00:00:02+00:00");
  // Entries are (partner, unread) pairs; the owner, whose message is the latest, comes first.
  EXPECT_EQ(recent(*mia), (std::vector<UnreadCount>{{1, 1}, {id_of(*bob), 2}}));

  // MarkRead sends no reply; afterwards bob's count is 0 and bob comes first.
  EXPECT_TRUE(ask(*mia, R"({"MarkRead":{"other_user_id":)" + std::to_string(id_of(*bob)) + "}}").empty());
  EXPECT_EQ(recent(*mia), (std::vector<UnreadCount>{{id_of(*bob), 0}, {1, 1}}));

  // Hiding answers with the updated list, which no longer has bob.
  auto hidden = reply_of<PermissionResponse::RecentDMs>(
      *mia, R"({"HidePrivateChat":{"other_user_id":)" + std::to_string(id_of(*bob)) + "}}");
  EXPECT_EQ(hidden.value, (std::vector<UnreadCount>{{1, 1}}));
  // A later message brings the partner back.
  direct_message(id_of(*bob), id_of(*mia), "2099-01-01T00:00:00+00:00");
  // Only the new message is unread once bob is back.
  EXPECT_EQ(recent(*mia), (std::vector<UnreadCount>{{id_of(*bob), 1}, {1, 1}}));

  // A partner that names nobody changes nothing, and hiding still answers.
  EXPECT_TRUE(ask(*mia, R"({"MarkRead":{"other_user_id":4242}})").empty());
  // Hiding an unknown partner still answers with the unchanged list, written on the wire as
  // [partner,count] pairs.
  EXPECT_EQ(answer(*mia, R"({"HidePrivateChat":{"other_user_id":4242}})"),
            R"({"PermissionResponse":{"RecentDMs":[[)" + std::to_string(id_of(*bob)) + ",1],[1,1]]}}");
  // No state row is created for the unknown partner.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM dm_states WHERE partner_id = 4242"), 0);
}

}  // namespace
}  // namespace qm::handlers
