#pragma once

// Administration requests on a real store: accounts registered through the
// log-in handling (the first one is the server owner, user 1), groups and
// grants made by the store, and requests sent as the client sends them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/groups.hpp"
#include "db/permissions.hpp"
#include "handlers_test_support.hpp"
#include "protocol/server_message.hpp"

namespace qm::handlers::testing {

inline constexpr const char* kDenied = R"({"PermissionResponse":{"Error":"You don't have permission to do that."}})";
inline constexpr const char* kSuccess = R"({"PermissionResponse":"Success"})";

inline std::string error_json(const std::string& text) {
  return R"({"PermissionResponse":{"Error":")" + text + R"("}})";
}
inline std::string request_json(const std::string& body) { return R"({"PermissionRequest":)" + body + "}"; }

class AdminTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    owner = member("owner");
    ASSERT_EQ(id_of(*owner), 1);
  }

  // Registers the account (it joins Default) and returns its logged-in session.
  std::unique_ptr<TestSession> member(const std::string& name) {
    auto session = std::make_unique<TestSession>(*state);
    send(*session, register_json(name, "password1"));
    EXPECT_TRUE(session->context.logged_in()) << name;
    session->take();
    return session;
  }

  static std::int64_t id_of(const TestSession& session) { return session.context.current_user->id; }

  std::int64_t group(const std::string& name, std::int32_t position,
                     std::vector<db::Permission> server_wide = {}) {
    auto made = db::create_group(*state->db, name, std::nullopt, std::nullopt, position);
    EXPECT_TRUE(made) << name;
    for (db::Permission permission : server_wide)
      EXPECT_TRUE(db::grant_group_permission(*state->db, *made, permission, std::nullopt));
    return *made;
  }
  void join(std::int64_t user_id, std::int64_t group_id) {
    ASSERT_TRUE(db::add_user_to_group(*state->db, user_id, group_id));
  }
  std::int64_t group_id(const std::string& name) {
    return scalar_int("SELECT id FROM user_groups WHERE name = '" + name + "'");
  }
  // The user's groups by name, in name order.
  std::vector<std::string> groups_of(std::int64_t user_id) {
    std::vector<std::string> out;
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(
        "SELECT ug.name FROM group_memberships gm JOIN user_groups ug ON ug.id = gm.group_id "
        "WHERE gm.user_id = ? ORDER BY ug.name");
    stmt->bind(user_id);
    auto rows = stmt->fetch_all([](const db::Statement& r) { return r.get_text(0); });
    if (rows) out = *rows;
    return out;
  }

  // What a session's queue holds after a request, without the status
  // updates that the registrations of other accounts push to it whenever
  // their own tasks run.
  static std::vector<ServerMessage> replies_in(TestSession& session) {
    std::vector<ServerMessage> out;
    for (ServerMessage& message : session.take()) {
      if (!std::holds_alternative<ServerMessage::UserStatusUpdate>(message.value)) out.push_back(std::move(message));
    }
    return out;
  }

  // Sends one request and returns every reply it queued, as JSON.
  std::vector<std::string> ask(TestSession& session, const std::string& body) {
    send(session, request_json(body));
    std::vector<std::string> out;
    for (const ServerMessage& message : replies_in(session)) out.push_back(server_message_to_json(message));
    return out;
  }
  // The one answer of a request ("" when it answered nothing).
  std::string answer(TestSession& session, const std::string& body) {
    auto replies = ask(session, body);
    EXPECT_LE(replies.size(), 1u) << body;
    return replies.empty() ? std::string() : replies.front();
  }

  std::unique_ptr<TestSession> owner;
};

}  // namespace qm::handlers::testing
