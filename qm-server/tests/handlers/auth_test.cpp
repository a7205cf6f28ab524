// Log-in, registration and token log-in, driven through the request
// dispatch with a real store.

#include <gtest/gtest.h>

#include "handlers_test_support.hpp"
#include "qm-server/tests/support/session_ready_wire.hpp"
#include "session/session_ready.hpp"
#include "session/session_token.hpp"

namespace qm::handlers {
namespace {

using testing::HandlersTest;
using testing::run_to_end;
using testing::TestSession;
using testing::change_password_json;
using testing::login_json;
using testing::register_json;
using testing::token_json;

// The Auth reply reduced to what the tests compare: kind holds meaning only when success is false.
struct AuthOutcome {
  bool success = false;
  AuthError kind = AuthError::Other;
  std::string text;  // the error message, or the token on success
};

// The Auth reply among the messages, if any.
std::optional<AuthOutcome> auth_reply(const std::vector<ServerMessage>& messages) {
  // Returns the first Auth message only; later ones are ignored.
  for (const auto& m : messages) {
    auto* auth = std::get_if<ServerMessage::Auth>(&m.value);
    if (!auth) continue;
    if (auto* ok = std::get_if<AuthResponse::Success>(&auth->value.value)) return AuthOutcome{true, {}, ok->token};
    // Whatever is not Success is taken as Error; std::get throws if the reply holds neither.
    const auto& error = std::get<AuthResponse::Error>(auth->value.value);
    return AuthOutcome{false, error.kind, error.message};
  }
  return std::nullopt;
}

// Collects the text of plain Error messages, which come apart from the Auth reply, such as the
// address-ban notice.
std::vector<std::string> plain_errors(const std::vector<ServerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (auto* e = std::get_if<ServerMessage::Error>(&m.value)) out.push_back(e->value);
  return out;
}

class AuthTest : public HandlersTest {
 protected:
  // Registers an account on a session of its own, which then ends.
  std::int64_t registered(const std::string& name, const std::string& password) {
    TestSession session(*state);
    send(session, register_json(name, password));
    EXPECT_TRUE(session.context.logged_in());
    // -1 marks a registration that did not log in, so the EXPECT above has already failed.
    const std::int64_t id = session.context.current_user ? session.context.current_user->id : -1;
    // Ends the session fully before returning, so the next session in the test starts with this
    // one gone.
    run_to_end(end_session(session.context));
    return id;
  }
};

TEST_F(AuthTest, LoginAnswersEachCaseWithItsKindAndText) {
  registered("alice", "correct horse");
  registered("banned", "secret1");
  exec("UPDATE users SET banned_until = 'permanent' WHERE username = 'banned'");

  struct Case {
    std::string request;
    bool success;
    AuthError kind;
    std::string text;
  };
  const Case cases[] = {
      {login_json("alice", "correct horse"), true, {}, {}},
      {login_json("alice", "wrong"), false, AuthError::InvalidCredentials, "Invalid credentials"},
      {login_json("nobody", "correct horse"), false, AuthError::InvalidCredentials, "Invalid credentials"},
      {login_json(" alice", "correct horse"), false, AuthError::InvalidCredentials, "Invalid credentials"},
      {login_json("banned", "secret1"), false, AuthError::Banned, "Your account has been banned."},
      {login_json("banned", "wrong"), false, AuthError::InvalidCredentials, "Invalid credentials"},
      {login_json("alice", "correct horse", 5), false, AuthError::VersionMismatch,
       "Client outdated (v5). Please update to v6 or newer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TestSession session(*state);
    send(session, c.request);
    auto reply = auth_reply(session.take());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->success, c.success);
    // The session is logged in exactly when the reply is a success.
    EXPECT_EQ(session.context.logged_in(), c.success);
    if (!c.success) {
      EXPECT_EQ(reply->kind, c.kind);
      EXPECT_EQ(reply->text, c.text);
    }
    run_to_end(end_session(session.context));
  }
}

TEST_F(AuthTest, VersionRefusalIsNotCountedAndTheNextLogInSucceeds) {
  registered("carol", "pass123");
  TestSession session(*state);
  // Twelve refusals, more than the ten that ban an address in the next test, and not one is
  // counted as a failure.
  for (int i = 0; i < 12; ++i) send(session, login_json("carol", "pass123", 5));
  EXPECT_EQ(state->failed_logins->size(), 0u);
  session.take();
  send(session, login_json("carol", "pass123"));
  auto reply = auth_reply(session.take());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->success);
}

TEST_F(AuthTest, TheTenthCountedFailureBansTheAddressAndTheConnectionStays) {
  TestSession session(*state, "192.0.2.7");
  // Every attempt still gets an Auth reply; the ban notice joins it only on the tenth.
  for (int i = 1; i <= 10; ++i) {
    send(session, login_json("ghost", "nope"));
    auto messages = session.take();
    ASSERT_TRUE(auth_reply(messages));
    auto errors = plain_errors(messages);
    if (i < 10) {
      EXPECT_TRUE(errors.empty()) << i;
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "Too many failed login attempts — this address is temporarily banned.");
    }
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM ip_bans WHERE ip = '192.0.2.7'"), 1);
  // The ban is stored for the address, but this connection is not asked to end.
  EXPECT_FALSE(session.context.end_requested);
}

TEST_F(AuthTest, RegistrationFollowsTheSettingAndTheNameRules) {
  struct Case {
    std::optional<std::string> allow_registration;
    std::string username;
    std::string password;
    bool success;
    AuthError kind;
    std::string text;
  };
  // Eleven characters of three bytes each, 33 bytes in all: accepted, so the 1-32 limit counts
  // characters, not bytes.
  const std::string eleven_three_byte_letters = "\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06\u4e07\u4e08\u4e09\u4e0a";
  const Case cases[] = {
      {std::nullopt, "dave", "pw", true, {}, {}},
      {"false", "erin", "pw", false, AuthError::Other, "Registration is disabled on this server."},
      {"False", "frank", "pw", true, {}, {}},
      {"0", "grace", "", true, {}, {}},
      {std::nullopt, "  padded  ", "pw", true, {}, {}},
      {std::nullopt, std::string(33, 'a'), "pw", false, AuthError::InvalidCredentials,
       "Username must be 1-32 characters."},
      {std::nullopt, "", "pw", false, AuthError::InvalidCredentials, "Username must be 1-32 characters."},
      {std::nullopt, "   ", "pw", false, AuthError::InvalidCredentials, "Username must be 1-32 characters."},
      {std::nullopt, eleven_three_byte_letters, "pw", true, {}, {}},
      {std::nullopt, "dave", "other", false, AuthError::Other, "Registration failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    // The setting is removed at each step so a case's value never carries over to the next one.
    exec("DELETE FROM server_settings WHERE key = 'allow_registration'");
    if (c.allow_registration) {
      exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('allow_registration', '" +
           *c.allow_registration + "', '2026-01-01T00:00:00+00:00')");
    }
    TestSession session(*state);
    send(session, register_json(c.username, c.password));
    auto reply = auth_reply(session.take());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->success, c.success);
    if (!c.success) {
      EXPECT_EQ(reply->kind, c.kind);
      EXPECT_EQ(reply->text, c.text);
    }
    run_to_end(end_session(session.context));
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM users WHERE username = 'padded'"), 1);
  // Refused registrations are never counted as failed log-ins.
  EXPECT_EQ(state->failed_logins->size(), 0u);
}

TEST_F(AuthTest, TokenLogInAcceptsOnlyLiveTokensOfTheCurrentVersion) {
  const std::int64_t id = registered("heidi", "pass1234");
  const std::int64_t gone = registered("ivan", "pass1234");
  auto valid = session::create_session_token(state->jwt_secret, id, "heidi", 0);
  // Built with an extra argument that, by the reply expected below, makes it already expired.
  auto expired = session::create_session_token(state->jwt_secret, id, "heidi", 0, 1'000'000);
  // Signed with a different secret, so the signature check fails.
  auto foreign = session::create_session_token("another secret", id, "heidi", 0);
  auto deleted = session::create_session_token(state->jwt_secret, gone, "ivan", 0);
  // Its account is deleted after signing: the signature still holds, so the reply is 'Invalid
  // session' and not the token error.
  exec("DELETE FROM users WHERE username = 'ivan'");

  struct Case {
    std::string token;
    bool success;
    AuthError kind;
    std::string text;
  };
  const Case cases[] = {
      {*valid, true, {}, {}},
      {*expired, false, AuthError::InvalidCredentials, "Authentication error: Invalid or expired token"},
      {*foreign, false, AuthError::InvalidCredentials, "Authentication error: Invalid or expired token"},
      {"not.a.token", false, AuthError::InvalidCredentials, "Authentication error: Invalid or expired token"},
      {*deleted, false, AuthError::InvalidCredentials, "Invalid session"},
  };
  for (const Case& c : cases) {
    TestSession session(*state);
    send(session, token_json(c.token));
    auto reply = auth_reply(session.take());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->success, c.success) << c.text;
    if (!c.success) {
      EXPECT_EQ(reply->kind, c.kind);
      EXPECT_EQ(reply->text, c.text);
    }
    run_to_end(end_session(session.context));
  }

  // A log-out raises the version: every token issued before is revoked.
  TestSession session(*state);
  send(session, login_json("heidi", "pass1234"));
  // Logout asks the connection to end.
  send(session, R"("Logout")");
  EXPECT_TRUE(session.context.end_requested);
  run_to_end(end_session(session.context));
  TestSession later(*state);
  // The token from before the log-out carries version 0 and is now refused with its own revocation
  // text.
  send(later, token_json(*valid));
  auto reply = auth_reply(later.take());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->kind, AuthError::InvalidCredentials);
  EXPECT_EQ(reply->text, "Authentication error: Session has been revoked. Please log in again.");

  // A banned account is refused without counting against the address.
  exec("UPDATE users SET banned_until = 'permanent' WHERE username = 'heidi'");
  // After one log-out the account's version is 1, so this token passes the version check and
  // reaches the ban check.
  auto current = session::create_session_token(state->jwt_secret, id, "heidi", 1);
  const auto failures_before = state->failed_logins->size();
  TestSession banned(*state, "198.51.100.1");
  send(banned, token_json(*current));
  reply = auth_reply(banned.take());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, AuthError::Banned);
  EXPECT_EQ(reply->text, "Your account has been banned.");
  // The failure count is unchanged for this address.
  EXPECT_EQ(state->failed_logins->size(), failures_before);
}

TEST_F(AuthTest, ASuccessfulStartSendsAuthThenSessionReadyThenVoiceAndRegistersTheSession) {
  registered("owner", "pass1234");  // user 1 passes every check, admin access included
  registered("judy", "pass1234");
  TestSession session(*state);
  send(session, login_json("judy", "pass1234"));
  auto messages = session.take();
  // The order is fixed: Auth first, then SessionReady, then the voice state.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Auth>(messages[0].value));
  EXPECT_TRUE(std::holds_alternative<ServerMessage::SessionReady>(messages[1].value));
  EXPECT_TRUE(std::holds_alternative<ServerMessage::VoiceResponse>(messages[2].value));
  const std::int64_t id = session.context.current_user->id;
  EXPECT_TRUE(state->user_sessions->contains(id));
  // A login records the session, the address and the online status of the user.
  EXPECT_EQ(state->user_ips->get(id), std::optional<std::string>("127.0.0.1"));
  EXPECT_TRUE(state->online_users->contains(id));
  EXPECT_FALSE(session.links.admin) << "a member without admin access does not follow the administrators";

  TestSession owner(*state);
  send(owner, login_json("owner", "pass1234"));
  // The owner, user 1, is linked to the administrators; the new session also gets its own id.
  EXPECT_TRUE(owner.links.admin);
  EXPECT_NE(owner.context.session_id, session.context.session_id);
}

// A token log-in of an account left without any permission gives it the
// default role back before the starting state is read: SessionReady lists
// the role's grants, and its user list shows the user in the role's group
// (the list is taken again after the repair, not kept from before it).
TEST_F(AuthTest, ATokenLogInRepairsTheDefaultRoleBeforeTheStartingStateIsRead) {
  registered("owner", "pass1234");
  const std::int64_t id = registered("kim", "pass1234");
  const std::int64_t default_group = scalar_int("SELECT id FROM user_groups WHERE is_default = 1");
  ASSERT_GT(default_group, 0);
  // Read once without the role, so that a list from before the repair is kept.
  exec("DELETE FROM group_memberships WHERE user_id = " + std::to_string(id));
  (void)state->user_list_text->current(*state->db);

  auto token = session::create_session_token(state->jwt_secret, id, "kim", 0);
  ASSERT_TRUE(token);
  TestSession session(*state);
  send(session, token_json(*token));
  std::optional<ServerMessage::SessionReady> ready;
  // Reads the raw queue items rather than take(), since read_session_ready decodes the queued item
  // itself.
  while (auto item = session.queue.second.try_receive()) {
    if (std::holds_alternative<ServerMessage::SessionReady>((*item)->message().value))
      ready = qm::testing::read_session_ready(**item);
  }
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->user_permissions.empty());
  // The user is back in the default group alone.
  EXPECT_EQ(scalar_int("SELECT group_id FROM group_memberships WHERE user_id = " + std::to_string(id)),
            default_group);
  bool listed = false;
  for (const UserListEntry& entry : ready->social_users) {
    if (entry.id != id) continue;
    listed = true;
    ASSERT_EQ(entry.groups.size(), 1u);
    EXPECT_EQ(entry.groups[0].id, default_group);
  }
  EXPECT_TRUE(listed);
  run_to_end(end_session(session.context));
}

// A token that cannot be signed is a failed log-in, never a success with an
// empty token: the session is not registered and the connection stays
// anonymous. (An empty signing secret is refused, as it would let anyone
// forge tokens.)
TEST_F(AuthTest, ATokenThatCannotBeSignedFailsTheLogInAndRegistersNothing) {
  const std::int64_t id = registered("mallory", "pass1234");
  // An empty secret makes signing fail.
  state->jwt_secret.clear();
  TestSession session(*state);
  send(session, login_json("mallory", "pass1234"));
  auto reply = auth_reply(session.take());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->success);
  EXPECT_EQ(reply->kind, AuthError::Other);
  EXPECT_EQ(reply->text, "Error: Failed to sign the session token");
  EXPECT_FALSE(session.context.logged_in());
  // Nothing of a login was registered: not the session, not the online status.
  EXPECT_FALSE(state->user_sessions->contains(id));
  EXPECT_FALSE(state->online_users->contains(id));
}

TEST_F(AuthTest, RequestsBeforeLogInAreDroppedAndASecondLogInIsIgnored) {
  registered("kim", "pass1234");
  TestSession session(*state);
  const std::string dropped[] = {
      "{}",
      "not json",
      change_password_json("pass1234", "another1"),
      R"({"Typing":{"channel_id":1,"recipient_id":null,"is_typing":true}})",
      R"({"DeleteMessage":{"message_id":1}})",
      R"("StopWatchingEntry")",
      R"("Ping")",
      R"("Pong")",
  };
  for (const auto& text : dropped) {
    send(session, text);
    EXPECT_TRUE(session.take().empty()) << text;
    EXPECT_FALSE(session.context.end_requested) << text;
  }
  // The dropped change-password request left the account's token_version at 0.
  EXPECT_EQ(scalar_int("SELECT token_version FROM users WHERE username = 'kim'"), 0);

  send(session, login_json("kim", "pass1234"));
  ASSERT_TRUE(session.context.logged_in());
  const auto first_id = session.context.session_id;
  session.take();
  registered("lee", "pass1234");
  // A second log-in on a session already logged in is ignored: no reply, same user, same session
  // id.
  send(session, login_json("lee", "pass1234"));
  EXPECT_TRUE(session.take().empty());
  EXPECT_EQ(session.context.current_user->username, "kim");
  EXPECT_EQ(session.context.session_id, first_id);

  TestSession anonymous(*state);
  // Logout ends even an anonymous connection, without any reply.
  send(anonymous, R"("Logout")");
  EXPECT_TRUE(anonymous.context.end_requested);
  EXPECT_TRUE(anonymous.take().empty());
}

}  // namespace
}  // namespace qm::handlers
