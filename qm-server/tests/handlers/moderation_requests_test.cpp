// Moderation of accounts on a real store with real sessions: the order of
// the owner, self, administrator, rank and permission tests with their
// texts, what the target's sessions receive (as their final message), and
// what kicks, bans, time-outs, deletions and resets leave in the store.

#include <gtest/gtest.h>

#include "admin_test_support.hpp"
#include "db/moderation.hpp"
#include "db/users.hpp"
#include "handlers/moderation_actions.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using testing::AdminTest;
using testing::error_json;
using testing::kDenied;
using testing::kSuccess;
using testing::TestSession;

// Builds the request by string concatenation, so more is inserted before the closing braces and
// must begin with a comma; target_json("KickUser", 7) gives {"KickUser":{"user_id":7}}.
std::string target_json(const char* request, std::int64_t user_id, const std::string& more = "") {
  return std::string(R"({")") + request + R"(":{"user_id":)" + std::to_string(user_id) + more + "}}";
}

// One message a session received, and whether the server ends the session
// after writing it.
struct Received {
  // The received message as the codec encodes it.
  std::string json;
  // Copied from ends_session(), so a test can check that a Kicked message is the session's last.
  bool final = false;
};

class ModerationRequests : public AdminTest {
 protected:
  // wardens is rank 50 with ManageUsers and mod is its member; peer's group has the same rank 50
  // but no grants, so mod and peer are equal in rank while low, with Default only, is below both.
  void SetUp() override {
    AdminTest::SetUp();
    wardens = group("wardens", 50, {Permission::ManageUsers});
    mod = member("mod");
    join(id_of(*mod), wardens);
    peer = member("peer");
    join(id_of(*peer), group("peers", 50));
    low = member("low");  // Default only: rank 10
  }

  // Everything queued for the session, status updates aside.
  static std::vector<Received> received(TestSession& session) {
    // The loop stops at the first empty try_receive, so it returns only what was already queued
    // when called.
    std::vector<Received> out;
    while (auto item = session.queue.second.try_receive()) {
      const ServerMessage& message = (*item)->message();
      if (std::holds_alternative<ServerMessage::UserStatusUpdate>(message.value)) continue;
      out.push_back({server_message_to_json(message), (*item)->ends_session()});
    }
    return out;
  }

  // A second session of an account, logged in by password.
  std::unique_ptr<TestSession> second_session(const std::string& name, const std::string& password = "password1") {
    // Logs in by password on a fresh session and keeps the issued token under the account name, so
    // a later test can replay it after a ban, deletion or reset.
    auto session = std::make_unique<TestSession>(*state);
    send(*session, testing::login_json(name, password));
    // EXPECT rather than ASSERT: a failed log-in still returns the session, and the stored token
    // is then empty.
    EXPECT_TRUE(session->context.logged_in()) << name;
    token_of[name] = take_token(*session);
    return session;
  }
  // Scans everything the session received for the first Auth success and returns its token, or an
  // empty string when there is none.
  static std::string take_token(TestSession& session) {
    for (const ServerMessage& message : session.take()) {
      if (auto* auth = std::get_if<ServerMessage::Auth>(&message.value)) {
        if (auto* success = std::get_if<AuthResponse::Success>(&auth->value.value)) return success->token;
      }
    }
    return {};
  }
  // The first reply to a token log-in, as JSON.
  std::string token_login(const std::string& token) {
    // A throwaway session: its first reply is returned as JSON, or an empty string when nothing
    // came back.
    TestSession session(*state);
    send(session, testing::token_json(token));
    auto replies = session.take();
    return replies.empty() ? std::string() : server_message_to_json(replies.front());
  }
  // name is spliced into the SQL, so only fixed column names are passed; nullopt covers a NULL
  // value, a missing row and a failed fetch alike.
  std::optional<std::string> column(const char* name, std::int64_t user_id) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(std::string("SELECT ") + name + " FROM users WHERE id = ?");
    stmt->bind(user_id);
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_optional_text(0); });
    return row && *row ? **row : std::nullopt;
  }

  std::int64_t wardens = 0;
  std::unique_ptr<TestSession> mod, peer, low;
  // Filled by second_session and read by the ban, deletion and reset tests.
  std::map<std::string, std::string> token_of;
};

TEST_F(ModerationRequests, TestsRunInTheirOrderWithTheirTexts) {
  // A member of the gate only (manage_permissions, rank 30) and one with no
  // grant at all.
  auto keeper = member("keeper");
  join(id_of(*keeper), group("keepers", 30, {Permission::ManagePermissions}));
  auto plain = member("plain");
  const std::int64_t M = id_of(*mod), P = id_of(*peer), L = id_of(*low), K = id_of(*keeper), N = id_of(*plain);
  struct Case {
    TestSession* actor;
    std::string request;
    std::string expected;
  };
  const std::string ban_more = R"(,"reason":"spam","duration_days":null)";
  const std::string timeout_more = R"(,"duration_minutes":5)";
  // The cases run in order against one store, so earlier successes stand for later rows (L is
  // timed out before the unbans); user id 1 is the owner, as the owner texts show.
  const Case cases[] = {
      // Permission first: the gate alone opens none of these four.
      {plain.get(), target_json("KickUser", 1), kDenied},
      {keeper.get(), target_json("KickUser", L), kDenied},
      {plain.get(), target_json("BanUser", 1, ban_more), error_json("You don't have permission to ban users.")},
      {plain.get(), target_json("TimeoutUser", N, timeout_more),
       error_json("You don't have permission to timeout users.")},
      {plain.get(), target_json("UndoTimeout", N), error_json("You don't have permission to remove timeouts.")},
      // Then the owner, before oneself: not even the owner acts on the owner.
      {mod.get(), target_json("KickUser", 1), error_json("The server owner cannot be kicked.")},
      {owner.get(), target_json("KickUser", 1), error_json("The server owner cannot be kicked.")},
      {owner.get(), target_json("BanUser", 1, ban_more), error_json("The server owner cannot be banned.")},
      {owner.get(), target_json("TimeoutUser", 1, timeout_more), error_json("The server owner cannot be timed out.")},
      // Then oneself.
      {mod.get(), target_json("KickUser", M), error_json("You cannot kick yourself.")},
      {mod.get(), target_json("BanUser", M, ban_more), error_json("You cannot ban yourself.")},
      {mod.get(), target_json("TimeoutUser", M, timeout_more), error_json("You cannot time out yourself.")},
      // Then the rank: strictly above.
      {mod.get(), target_json("KickUser", P), error_json("You can only kick users with a lower role hierarchy.")},
      {mod.get(), target_json("BanUser", P, ban_more), error_json("You can only ban users with a lower role hierarchy.")},
      {mod.get(), target_json("TimeoutUser", P, timeout_more),
       error_json("You can only time out users with a lower role hierarchy.")},
      {mod.get(), target_json("UndoTimeout", P),
       error_json("You can only remove timeouts for users with a lower role hierarchy.")},
      {mod.get(), target_json("UndoTimeout", 1),
       error_json("You can only remove timeouts for users with a lower role hierarchy.")},
      // Lifting one's own time-out passes whatever the ranks.
      {mod.get(), target_json("UndoTimeout", M), kSuccess},
      {mod.get(), target_json("TimeoutUser", L, timeout_more), kSuccess},
      // Unbanning: the gate or manage_users, nothing else.
      {plain.get(), target_json("UnbanUser", L), error_json("You don't have permission to unban users.")},
      {keeper.get(), target_json("UnbanUser", L), kSuccess},
      {mod.get(), target_json("UnbanUser", K), kSuccess},
  };
  // Only the first reply of each request is compared; later replies are ignored.
  for (const Case& c : cases) {
    const auto replies = ask(*c.actor, c.request);
    ASSERT_FALSE(replies.empty()) << c.request;
    EXPECT_EQ(replies.front(), c.expected) << c.request << " by " << id_of(*c.actor);
  }
}

TEST_F(ModerationRequests, AKickReachesEverySessionAsItsLastMessage) {
  auto low_again = second_session("low");
  (void)received(*low);
  // low's queue is drained first so the kick's messages are all that remain; the moderator gets
  // exactly one reply, success.
  EXPECT_EQ(ask(*mod, target_json("KickUser", id_of(*low))), std::vector<std::string>{kSuccess});
  // Each of low's two sessions receives exactly one message, the Kicked notice, and it ends that
  // session.
  for (TestSession* session : {low.get(), low_again.get()}) {
    auto got = received(*session);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, R"({"Kicked":{"reason":"You were kicked by a moderator."}})");
    EXPECT_TRUE(got[0].final);
  }
  // A kick stores nothing: the account logs in again at once.
  EXPECT_EQ(token_login(token_of["low"]).rfind(R"({"Auth":{"Success")", 0), 0u);
}

TEST_F(ModerationRequests, ABanTakesRolesRevokesTokensAndBarsLogIn) {
  auto low_again = second_session("low");
  const std::int64_t L = id_of(*low);
  // The token version before the ban, to check that the ban raises it by exactly one.
  const auto version = db::get_token_version(*state->db, L);
  EXPECT_EQ(ask(*mod, target_json("BanUser", L, R"(,"reason":"spam","duration_days":3)")),
            std::vector<std::string>{kSuccess});
  auto got = received(*low_again);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].json, R"({"Kicked":{"reason":"You have been banned."}})");
  EXPECT_TRUE(got[0].final);
  // The ban takes every group membership, Default included.
  EXPECT_TRUE(groups_of(L).empty());
  EXPECT_EQ(*db::get_token_version(*state->db, L), *version + 1);
  // Three days is 3 × 86,400 = 259,200 seconds ahead; five seconds of slack absorb the time the
  // test itself takes.
  auto until = parse_rfc3339(column("banned_until", L).value_or(""));
  ASSERT_TRUE(until);
  EXPECT_NEAR(static_cast<double>(until->seconds - DateTime::now().seconds), 3 * 86'400.0, 5.0);

  EXPECT_NE(token_login(token_of["low"]).find("Session has been revoked"), std::string::npos)
      << "a saved token no longer logs in";
  TestSession again(*state);
  // A password log-in is refused as well as the saved token.
  send(again, testing::login_json("low", "password1"));
  EXPECT_FALSE(again.context.logged_in());

  // Without a duration the ban is permanent; past the calendar it ends at
  // its last second instead of wrapping.
  EXPECT_EQ(ask(*owner, target_json("BanUser", L, R"(,"reason":"x","duration_days":null)")).front(), kSuccess);
  // The banned user is banned again, and the stored value is replaced by the text permanent.
  EXPECT_EQ(column("banned_until", L), "permanent");
  EXPECT_EQ(ask(*owner, target_json("BanUser", L, R"(,"reason":"x","duration_days":4294967295)")).front(), kSuccess);
  // Only the first 19 characters are compared, so the offset suffix of the stored time does not
  // matter.
  EXPECT_EQ(column("banned_until", L).value_or("").substr(0, 19), "9999-12-31T23:59:59");

  // Banning an unknown id gives a database error, not a permission error.
  EXPECT_EQ(ask(*owner, target_json("BanUser", 4242, R"(,"reason":"x","duration_days":null)")).front(),
            error_json("Database error: User not found"));
  // Unbanning gives back the Default group only, not the groups the ban took, and clears
  // banned_until to NULL.
  EXPECT_EQ(ask(*owner, target_json("UnbanUser", L)).front(), kSuccess);
  EXPECT_EQ(groups_of(L), std::vector<std::string>{"Default"});
  EXPECT_FALSE(column("banned_until", L));
}

TEST_F(ModerationRequests, TimeOutEndsAtTheLimits) {
  const std::int64_t L = id_of(*low);
  (void)received(*low);
  // Zero minutes still succeeds and notifies the target but leaves the user not timed out; the
  // largest value is clamped rather than wrapping.
  struct Case {
    std::uint64_t minutes;
    bool timed_out;
  };
  for (const Case c : {Case{0, false}, Case{10, true}, Case{4294967295u, true}}) {
    EXPECT_EQ(ask(*mod, target_json("TimeoutUser", L, R"(,"duration_minutes":)" + std::to_string(c.minutes))),
              std::vector<std::string>{kSuccess});
    auto got = received(*low);
    ASSERT_EQ(got.size(), 1u);
    // The time-out notice is an Error, not Kicked, and it does not end the session.
    EXPECT_EQ(got[0].json, R"({"Error":"You have been timed out for )" + std::to_string(c.minutes) +
                               R"( minutes and cannot send messages."})");
    EXPECT_FALSE(got[0].final);
    EXPECT_EQ(*db::is_timed_out(*state->db, L), c.timed_out) << c.minutes;
  }
  // After the largest case the stored end is the last second of the calendar; comparing 19
  // characters ignores the offset.
  EXPECT_EQ(column("timeout_until", L).value_or("").substr(0, 19), "9999-12-31T23:59:59");
  // The unknown-user text here differs from the one a ban gives.
  EXPECT_EQ(ask(*mod, target_json("TimeoutUser", 4242, R"(,"duration_minutes":1)")).front(),
            error_json("Database error: No user found with id=4242"));
  // Lifting the time-out clears the column to NULL and is_timed_out turns false.
  EXPECT_EQ(ask(*mod, target_json("UndoTimeout", L)).front(), kSuccess);
  EXPECT_FALSE(column("timeout_until", L));
  EXPECT_FALSE(*db::is_timed_out(*state->db, L));
}

TEST_F(ModerationRequests, DeletionRules) {
  auto admin = member("ada");
  // ada and ari are both plain members of the Administrator group, unlike the owner.
  join(id_of(*admin), group_id("Administrator"));
  auto other_admin = member("ari");
  join(id_of(*other_admin), group_id("Administrator"));
  auto keeper = member("keeper");
  join(id_of(*keeper), group("keepers", 30, {Permission::ManagePermissions}));
  struct Case {
    TestSession* actor;
    std::int64_t target;
    std::string expected;
  };
  // An administrator targeting the owner gets the owner text, while the owner targeting itself
  // gets the self text; the single success comes last so no earlier row meets an already deleted
  // account.
  const Case cases[] = {
      {mod.get(), id_of(*low), kDenied},  // manage_users is not the gate
      {admin.get(), 1, error_json("The server owner cannot be deleted.")},
      {admin.get(), id_of(*admin), error_json("You cannot delete yourself")},
      {owner.get(), 1, error_json("You cannot delete yourself")},
      {admin.get(), id_of(*other_admin), error_json("Only the Super Admin can delete other administrators")},
      {keeper.get(), id_of(*peer), error_json("You can only delete users with a lower role hierarchy.")},
      {owner.get(), 0, error_json("Permission error: Cannot delete reserved system users")},
      {owner.get(), 4242, error_json("Database error: User not found")},
      {owner.get(), id_of(*other_admin), kSuccess},
  };
  for (const Case& c : cases) {
    const auto replies = ask(*c.actor, R"({"DeleteUser":{"user_id":)" + std::to_string(c.target) + "}}");
    ASSERT_FALSE(replies.empty()) << c.target;
    EXPECT_EQ(replies.front(), c.expected) << id_of(*c.actor) << " deleting " << c.target;
  }
}

TEST_F(ModerationRequests, ADeletedAccountIsToldOnEverySessionAndLeavesNoWayBackIn) {
  const std::int64_t L = id_of(*low);
  auto low_again = second_session("low");
  // A channel and a message owned by low, to see what becomes of them once low is deleted.
  exec("INSERT INTO channels (name, created_by, created_at, is_text, is_voice, position) "
       "VALUES ('news', " + std::to_string(L) + ", '2026-01-01T00:00:00+00:00', 1, 0, 1)");
  const auto channel = scalar_int("SELECT id FROM channels WHERE name = 'news'");
  exec("INSERT INTO messages (channel_id, user_id, content, created_at) VALUES (" + std::to_string(channel) + ", " +
       std::to_string(L) + ", 'hi', '2026-01-01T00:00:00+00:00')");
  (void)received(*low);

  // Deletion is done by the owner; each of low's sessions then receives one final Kicked notice.
  EXPECT_EQ(ask(*owner, R"({"DeleteUser":{"user_id":)" + std::to_string(L) + "}}"),
            std::vector<std::string>{kSuccess});
  for (TestSession* session : {low.get(), low_again.get()}) {
    auto got = received(*session);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, R"({"Kicked":{"reason":"Your account has been deleted."}})");
    EXPECT_TRUE(got[0].final);
  }
  // The deleted user no longer appears in the session registry.
  EXPECT_FALSE(state->user_sessions->contains(L));
  // The message and the channel remain but now name user 0, an id DeletionRules shows to be
  // reserved.
  EXPECT_EQ(scalar_int("SELECT user_id FROM messages WHERE content = 'hi'"), 0);
  EXPECT_EQ(scalar_int("SELECT created_by FROM channels WHERE name = 'news'"), 0);
  // The saved token no longer logs in.
  EXPECT_EQ(token_login(token_of["low"]).find("Success"), std::string::npos);
}

TEST_F(ModerationRequests, PasswordResetRules) {
  auto keeper = member("keeper");
  join(id_of(*keeper), group("keepers", 30, {Permission::ManagePermissions}));
  auto reset = [](std::int64_t user_id, const std::string& password) {
    return R"({"ResetPassword":{"user_id":)" + std::to_string(user_id) + R"(,"new_password":")" + password + R"("}})";
  };
  // manage_users alone is refused: resets need the gate.
  EXPECT_EQ(ask(*mod, reset(id_of(*low), "secret99")).front(), kDenied);
  // Only the owner may reset the owner's password; the gate holder is refused.
  EXPECT_EQ(ask(*keeper, reset(1, "secret99")).front(),
            error_json("Only the server owner can reset the owner's password."));
  // peer's rank 50 is above keeper's 30, so the reset is refused.
  EXPECT_EQ(ask(*keeper, reset(id_of(*peer), "secret99")).front(),
            error_json("You can only reset passwords of users with a lower role hierarchy."));
  // The length rule is checked only after the permission and rank rules pass, since low is a valid
  // target here.
  EXPECT_EQ(ask(*keeper, reset(id_of(*low), "short")).front(),
            error_json("New password must be at least 6 characters."));
  EXPECT_EQ(ask(*keeper, reset(4242, "secret99")).front(), error_json("Database error: User not found"));

  // One's own: no rank rule, no Kicked, yet the old tokens die.
  auto keeper_again = second_session("keeper");
  // The second session of the same account gets no message, and its saved token still stops
  // working.
  EXPECT_EQ(ask(*keeper, reset(id_of(*keeper), "secret77")), std::vector<std::string>{kSuccess});
  EXPECT_TRUE(received(*keeper_again).empty());
  EXPECT_EQ(token_login(token_of["keeper"]).find("Success"), std::string::npos);

  auto low_again = second_session("low");
  (void)received(*low);
  // low's queue was drained, so the reset's Kicked notices are all that remain on each session.
  EXPECT_EQ(ask(*keeper, reset(id_of(*low), "secret99")), std::vector<std::string>{kSuccess});
  for (TestSession* session : {low.get(), low_again.get()}) {
    auto got = received(*session);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].json, R"({"Kicked":{"reason":"Your password was reset by an admin. Please log in again."}})");
    EXPECT_TRUE(got[0].final);
  }
  EXPECT_EQ(token_login(token_of["low"]).find("Success"), std::string::npos);
  // The new password logs in where the old token fails.
  TestSession fresh(*state);
  send(fresh, testing::login_json("low", "secret99"));
  EXPECT_TRUE(fresh.context.logged_in());
}

}  // namespace
}  // namespace qm::handlers
