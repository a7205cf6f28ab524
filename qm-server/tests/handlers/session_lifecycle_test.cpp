// Keep-alive, log-out, the end of a session, password changes and several
// sessions of one user, with a real store.

#include <gtest/gtest.h>

#include "handlers_test_support.hpp"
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

// Copies out every message that holds the given alternative, keeping their order and dropping all
// others.
template <class Alternative>
std::vector<Alternative> of_kind(const std::vector<ServerMessage>& messages) {
  std::vector<Alternative> out;
  for (const auto& m : messages)
    if (auto* a = std::get_if<Alternative>(&m.value)) out.push_back(*a);
  return out;
}

class LifecycleTest : public HandlersTest {
 protected:
  // Registers the one user that the tests share, keeps its id, and then ends the registering
  // session, so each test starts with no live session for that user.
  void SetUp() override {
    HandlersTest::SetUp();
    TestSession creator(*state);
    send(creator, register_json("mallory", "first pass"));
    ASSERT_TRUE(creator.context.logged_in());
    user_id = creator.context.current_user->id;
    run_to_end(end_session(creator.context));
  }

  std::unique_ptr<TestSession> logged_in() {
    auto session = std::make_unique<TestSession>(*state);
    send(*session, login_json("mallory", "first pass"));
    EXPECT_TRUE(session->context.logged_in());
    // Discards the log-in replies, so a later take() returns only what the test's own requests
    // produced.
    session->take();
    return session;
  }

  std::int64_t user_id = 0;
};

// A bare AppState is enough here, because only the keep-alive clock is read. The limit is strict:
// silence of exactly 180 s keeps the session, while 180.001 s ends it.
TEST(KeepAlive, ASessionEndsOnlyAfterMoreThanTheSilenceLimit) {
  session::AppState state;
  testing::RecordingLinks links;
  SessionContext session(state, "127.0.0.1", ws::make_message_queue().first, nullptr, links);
  const auto start = std::chrono::steady_clock::now();
  note_sign_of_life(session, start);
  struct Case {
    std::chrono::milliseconds silence;
    bool expired;
  };
  const Case cases[] = {{std::chrono::seconds(0), false},
                        {std::chrono::seconds(179), false},
                        {std::chrono::seconds(180), false},
                        {std::chrono::milliseconds(180'001), true},
                        {std::chrono::seconds(240), true}};
  for (const Case& c : cases) EXPECT_EQ(keepalive_expired(session, start + c.silence), c.expired) << c.silence.count();
}

TEST_F(HandlersTest, PingAndPongRequestsCountAsSignsOfLifeBeforeLogIn) {
  TestSession session(*state);
  // A sign of life 600 s ago is far past the limit, so each request starts from an expired
  // session.
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::seconds(600);
  for (const char* request : {R"("Ping")", R"("Pong")"}) {
    note_sign_of_life(session.context, long_ago);
    ASSERT_TRUE(keepalive_expired(session.context));
    send(session, request);
    EXPECT_FALSE(keepalive_expired(session.context)) << request;
  }
  send(session, login_json("nobody", "x"));  // any other request is no sign of life
  // The timestamp is set back after the failed log-in, so the Typing request that follows is the
  // only one that could renew it, and it does not.
  note_sign_of_life(session.context, long_ago);
  send(session, R"({"Typing":{"channel_id":1,"recipient_id":null,"is_typing":true}})");
  EXPECT_TRUE(keepalive_expired(session.context));
}

TEST_F(LifecycleTest, TwoSessionsOfOneUserAreRegisteredAndEndOneAfterTheOther) {
  auto first = logged_in();
  auto second = logged_in();
  EXPECT_NE(first->context.session_id, second->context.session_id);
  // Both log-ins register a handle under the same user id.
  std::size_t handles = 0;
  state->user_sessions->read(user_id, [&](const auto& list) { handles = list.size(); });
  EXPECT_EQ(handles, 2u);

  // Subscribes before any session ends, so broadcasts sent during the endings are caught.
  auto watcher = state->broadcast_tx->subscribe();
  run_to_end(end_session(first->context));
  EXPECT_TRUE(state->user_sessions->contains(user_id));
  EXPECT_TRUE(state->online_users->contains(user_id));
  // Ending one of two sessions leaves the user online and broadcasts nothing.
  EXPECT_EQ(watcher.try_receive().status, runtime::BroadcastStatus::Empty);

  // Ending the last session clears the user from the session, online and address maps, and
  // broadcasts one status update marking the user offline.
  run_to_end(end_session(second->context));
  EXPECT_FALSE(state->user_sessions->contains(user_id));
  EXPECT_FALSE(state->online_users->contains(user_id));
  EXPECT_FALSE(state->user_ips->contains(user_id));
  auto item = watcher.try_receive();
  ASSERT_EQ(item.status, runtime::BroadcastStatus::Message);
  auto* status = std::get_if<ServerMessage::UserStatusUpdate>(&item.message->message().value);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->user_id, user_id);
  EXPECT_FALSE(status->is_online);
}

TEST_F(LifecycleTest, EndingASessionInVoiceLeavesTheChannelAndAnnouncesTheList) {
  exec("INSERT INTO channels (name, created_by, created_at, is_text, is_voice, position) "
       "VALUES ('Lounge', 1, '2026-01-01T00:00:00+00:00', 0, 1, 5)");
  const auto channel = scalar_int("SELECT id FROM channels WHERE name = 'Lounge'");
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (" + std::to_string(user_id) + ", " +
       std::to_string(channel) + ", '2026-01-01T00:00:00+00:00')");

  // A token log-in picks up the voice membership the store still holds.
  auto token = session::create_session_token(state->jwt_secret, user_id, "mallory", 0);
  TestSession session(*state);
  send(session, token_json(*token));
  ASSERT_TRUE(session.context.logged_in());
  // The log-in replies include the active voice list, holding the one stored membership.
  auto voice = of_kind<ServerMessage::VoiceResponse>(session.take());
  ASSERT_FALSE(voice.empty());
  auto* list = std::get_if<VoiceResponse::ActiveSessions>(&voice[0].value.value);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->value.size(), 1u);
  EXPECT_EQ(session.context.voice->channel_id, std::optional<std::int64_t>(channel));

  auto watcher = state->broadcast_tx->subscribe();
  // Ending the session deletes the voice row, and the drain below keeps only the last voice list
  // broadcast, which must be empty.
  run_to_end(end_session(session.context));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM voice_sessions"), 0);
  bool announced = false;
  for (auto item = watcher.try_receive(); item.status == runtime::BroadcastStatus::Message;
       item = watcher.try_receive()) {
    if (auto* v = std::get_if<ServerMessage::VoiceResponse>(&item.message->message().value)) {
      auto* sessions = std::get_if<VoiceResponse::ActiveSessions>(&v->value.value);
      announced = sessions && sessions->value.empty();
    }
  }
  EXPECT_TRUE(announced);
}

TEST_F(LifecycleTest, PasswordChangeRulesAndTheirReplies) {
  auto session = logged_in();
  // Each of these letters takes three bytes in UTF-8, so two of them are six bytes yet still
  // refused; the minimum of 6 therefore counts characters, not bytes.
  const std::string two_three_byte_letters = "\u4e00\u4e01";
  const std::string six_three_byte_letters = "\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05";
  struct Case {
    std::string old_password;
    std::string new_password;
    std::string error;  // empty: accepted
  };
  // Cases run in order: after the fourth case the password is the six letters, which is why the
  // fifth case uses them as the old password.
  const Case cases[] = {
      {"first pass", "12345", "New password must be at least 6 characters."},
      {"first pass", two_three_byte_letters, "New password must be at least 6 characters."},
      {"wrong pass", "123456", "Authentication error: Current password is incorrect"},
      {"first pass", six_three_byte_letters, ""},
      {six_three_byte_letters, six_three_byte_letters, ""},  // the same password again is allowed
  };
  // Counts the successful changes; each one must raise token_version by exactly one, while a
  // refused change leaves it as it was.
  std::int64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_password);
    send(*session, change_password_json(c.old_password, c.new_password));
    auto messages = session->take();
    if (!c.error.empty()) {
      ASSERT_EQ(messages.size(), 1u);
      auto* reply = std::get_if<ServerMessage::PermissionResponse>(&messages[0].value);
      ASSERT_TRUE(reply);
      auto* error = std::get_if<PermissionResponse::Error>(&reply->value.value);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->value, c.error);
      EXPECT_EQ(scalar_int("SELECT token_version FROM users WHERE username = 'mallory'"), version);
    } else {
      // A successful change first sends a refreshed token and then the Success reply.
      ASSERT_EQ(messages.size(), 2u);
      ASSERT_TRUE(std::holds_alternative<ServerMessage::TokenRefreshed>(messages[0].value));
      auto* reply = std::get_if<ServerMessage::PermissionResponse>(&messages[1].value);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(std::holds_alternative<PermissionResponse::Success>(reply->value.value));
      EXPECT_EQ(scalar_int("SELECT token_version FROM users WHERE username = 'mallory'"), ++version);
    }
  }
}

TEST_F(LifecycleTest, PasswordChangeKicksTheOtherSessionsAndRevokesOldTokens) {
  // The token is made before the change, with version 0.
  auto old_token = session::create_session_token(state->jwt_secret, user_id, "mallory", 0);
  auto first = logged_in();
  auto second = logged_in();
  auto third = logged_in();

  send(*first, change_password_json("first pass", "second pass"));
  auto mine = first->take();
  ASSERT_EQ(mine.size(), 2u);
  const std::string new_token = std::get<ServerMessage::TokenRefreshed>(mine[0].value).token;
  for (TestSession* other : {second.get(), third.get()}) {
    // Each of the other sessions gets one Kicked message carrying the reason text, while the
    // session that changed the password stays logged in.
    auto kicked = of_kind<ServerMessage::Kicked>(other->take());
    ASSERT_EQ(kicked.size(), 1u);
    EXPECT_EQ(kicked[0].reason, "Password changed. Please log in again.");
  }
  EXPECT_TRUE(first->context.logged_in());

  TestSession stale(*state);
  // The old token is refused after the version was raised, and the refreshed token logs in.
  send(stale, token_json(*old_token));
  EXPECT_FALSE(stale.context.logged_in());
  TestSession fresh(*state);
  send(fresh, token_json(new_token));
  EXPECT_TRUE(fresh.context.logged_in());
}

}  // namespace
}  // namespace qm::handlers
