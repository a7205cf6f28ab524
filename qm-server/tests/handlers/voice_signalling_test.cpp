// Voice channel requests and the voice parts of session start and end, with
// a real store, real sessions and the voice relay's real shared state.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "db/permissions.hpp"
#include "db/private_channels.hpp"
#include "handlers_test_support.hpp"
#include "session/session_token.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::handlers {
namespace {

using boost::asio::ip::udp;
using testing::HandlersTest;
using testing::run_to_end;
using testing::TestSession;
using testing::login_json;
using testing::register_json;
using testing::token_json;

// The action is the variant name as it appears on the wire, such as "Join", "Mute" or "Leave".
std::string voice_json(std::int64_t channel_id, const std::string& action) {
  return R"({"ChannelRequest":{"VoiceChannel":{"channel_id":)" + std::to_string(channel_id) + R"(,"action":")" +
         action + R"("}}})";
}

// What one message is, in a word, for comparing sequences.
std::string kind_of(const ServerMessage& m) {
  if (auto* v = std::get_if<ServerMessage::VoiceResponse>(&m.value)) {
    // std::visit over the voice alternatives. With if constexpr, only the branch for the held type
    // is compiled. Error keeps its text, so a test can compare the reason as well as the kind.
    return std::visit(
        [](const auto& r) -> std::string {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, VoiceResponse::SessionStarted>) return "SessionStarted";
          if constexpr (std::is_same_v<R, VoiceResponse::SessionEnded>) return "SessionEnded";
          if constexpr (std::is_same_v<R, VoiceResponse::ActiveSessions>) return "ActiveSessions";
          if constexpr (std::is_same_v<R, VoiceResponse::Token>) return "Token";
          if constexpr (std::is_same_v<R, VoiceResponse::Error>) return "Error:" + r.value;
          return "Voice?";
        },
        v->value.value);
  }
  // Video responses are reduced to ActiveStreams or "Video?". Everything else becomes "other",
  // which the token log-in test filters out.
  if (auto* v = std::get_if<ServerMessage::VideoResponse>(&m.value)) {
    if (std::holds_alternative<VideoResponse::ActiveStreams>(v->value.value)) return "ActiveStreams";
    return "Video?";
  }
  return "other";
}

std::vector<std::string> kinds(const std::vector<ServerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(kind_of(m));
  return out;
}

class VoiceTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    // The relay is bound to a free loopback port, and state->voice_server then shares it with the
    // handlers.
    voice = std::make_shared<voice::VoiceServer>(
        udp::socket(testing::test_io(), udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), 0);
    state->voice_server = voice;
    // The first account administers the server and passes every check.
    TestSession owner(*state);
    send(owner, register_json("owner", "owner pass"));
    // The owner's session is ended before mallory registers, so mallory is an ordinary account
    // with only the Default group's permissions.
    run_to_end(end_session(owner.context));
    session = std::make_unique<TestSession>(*state);
    send(*session, register_json("mallory", "first pass"));
    // ASSERT inside SetUp stops the fixture here, so no test body runs on an account that failed
    // to register.
    ASSERT_TRUE(session->context.logged_in());
    user_id = session->context.current_user->id;
    // Discards the registration replies, so each test's first take() holds only its own replies.
    session->take();
    lounge = add_channel("Lounge", false);
    studio = add_channel("Studio", false);
    vault = add_channel("Vault", true);
    // The subscription starts after all setup, so published() never sees lists from setup. The
    // watcher is held in an optional because it can only be made once state exists.
    watcher.emplace(state->broadcast_tx->subscribe());
  }

  std::int64_t add_channel(const std::string& name, bool is_private) {
    exec("INSERT INTO channels (name, created_by, created_at, is_text, is_voice, is_private, position) VALUES ('" +
         name + "', 1, '2026-01-01T00:00:00+00:00', 0, 1, " + (is_private ? "1" : "0") + ", 5)");
    const std::int64_t id = scalar_int("SELECT id FROM channels WHERE name = '" + name + "'");
    if (is_private) state->db->private_channels().insert(id);
    return id;
  }

  // The voice lists published on the server-wide broadcast since the last call.
  std::vector<std::vector<VoiceParticipant>> published() {
    std::vector<std::vector<VoiceParticipant>> out;
    // Drains the server-wide subscription without blocking and keeps only ActiveSessions
    // participant lists. Each call consumes, so a bare call just resets what later calls see.
    for (auto item = watcher->try_receive(); item.status == runtime::BroadcastStatus::Message;
         item = watcher->try_receive()) {
      if (auto* v = std::get_if<ServerMessage::VoiceResponse>(&item.message->message().value)) {
        if (auto* list = std::get_if<VoiceResponse::ActiveSessions>(&v->value.value)) out.push_back(list->value);
      }
    }
    return out;
  }

  std::string token_in(const std::vector<ServerMessage>& messages) {
    // Returns the first Token in the messages, or "" when there is none; callers treat "" as "no
    // token issued".
    for (const auto& m : messages)
      if (auto* v = std::get_if<ServerMessage::VoiceResponse>(&m.value))
        if (auto* t = std::get_if<VoiceResponse::Token>(&v->value.value)) return t->value;
    return {};
  }

  // Whether the relay passes on this user's audio in the channel: it holds a
  // handshake made with `token` and is a speaking member there.
  bool relays_audio(std::int64_t channel_id, const std::string& token) {
    // The source address is fixed at loopback port 40000. With an empty token no new handshake is
    // made, so the call tests whatever handshake an earlier call left at this address.
    const udp::endpoint from(boost::asio::ip::address_v4::loopback(), 40000);
    // A rejected handshake answers false at once, without asking about destinations.
    if (!token.empty() && !voice->accept_handshake(user_id, token, from)) return false;
    std::vector<udp::endpoint> out;
    // Only the boolean is used; the destination list is thrown away.
    return voice->audio_destinations(user_id, channel_id, from, out);
  }

  std::int64_t rows(std::int64_t channel_id) {
    return scalar_int("SELECT COUNT(*) FROM voice_sessions WHERE user_id = " + std::to_string(user_id) +
                      " AND channel_id = " + std::to_string(channel_id));
  }

  void grant_on(std::int64_t channel_id, const std::string& permission) {
    // The grant goes to the Default group for one channel only; mallory, as a non-admin account,
    // relies on that group here.
    exec("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) SELECT g.id, p.id, " +
         std::to_string(channel_id) + ", '2026-01-01T00:00:00+00:00' FROM user_groups g, permissions p " +
         "WHERE g.name = 'Default' AND p.name = '" + permission + "'");
    // Invalidating mallory's cached permissions makes the grant count from the next check onward.
    db::invalidate_permission_cache(*state->db, user_id);
  }

  std::shared_ptr<voice::VoiceServer> voice;
  std::int64_t lounge = 0, studio = 0, vault = 0, user_id = 0;
  std::unique_ptr<TestSession> session;
  std::optional<session::ServerBroadcastReceiver> watcher;
};

TEST_F(VoiceTest, JoinRepliesInOrderAndAnnouncesEveryVoiceSession) {
  send(*session, voice_json(lounge, "Join"));
  auto replies = session->take();
  // The join is answered in a fixed order: session started, then the token, then the channel's
  // video streams.
  EXPECT_EQ(kinds(replies), (std::vector<std::string>{"SessionStarted", "Token", "ActiveStreams"}));
  const auto& started = std::get<VoiceResponse::SessionStarted>(
      std::get<ServerMessage::VoiceResponse>(replies[0].value).value.value);
  EXPECT_EQ(started.value.user_id, user_id);
  EXPECT_EQ(started.value.channel_id, lounge);
  EXPECT_EQ(started.value.username, "mallory");
  // The reply's session id is 0.
  EXPECT_EQ(started.value.id, 0);
  const auto& streams = std::get<VideoResponse::ActiveStreams>(
      std::get<ServerMessage::VideoResponse>(replies[2].value).value.value);
  EXPECT_TRUE(streams.value.empty());
  const std::string first_token = token_in(replies);
  auto lists = published();
  // One list is published on the server-wide broadcast, and it holds this one participant in
  // Lounge.
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].channel_id, lounge);
  EXPECT_EQ(session->context.voice->channel_id, std::optional<std::int64_t>(lounge));
  EXPECT_TRUE(relays_audio(lounge, first_token));

  // Joining the same channel again: one row with its flags back to 0, one
  // relay entry, and a new token that replaces the first.
  send(*session, voice_json(lounge, "Mute"));
  send(*session, voice_json(lounge, "Join"));
  const std::string second_token = token_in(session->take());
  EXPECT_NE(second_token, first_token);
  EXPECT_EQ(rows(lounge), 1);
  EXPECT_EQ(scalar_int("SELECT is_muted FROM voice_sessions"), 0);
  EXPECT_EQ(voice->active_channel_count(), 1u);
  // The rejoin's new token replaces the first; even a handshake from a different address is
  // refused.
  EXPECT_FALSE(voice->accept_handshake(user_id, first_token, udp::endpoint()));
  EXPECT_TRUE(relays_audio(lounge, second_token));
}

TEST_F(VoiceTest, FlagActionsUpdateTheRowAndOnlyAnnounce) {
  send(*session, voice_json(lounge, "Join"));
  session->take();
  published();
  struct Case {
    const char* action;
    const char* column;
    int value;
  };
  // The cases run in order and share the row: Unmute follows Mute, so each case checks one flag
  // moving in a known direction.
  for (const Case& c : {Case{"Mute", "is_muted", 1}, Case{"Deafen", "is_deafened", 1}, Case{"Unmute", "is_muted", 0},
                        Case{"Undeafen", "is_deafened", 0}}) {
    SCOPED_TRACE(c.action);
    send(*session, voice_json(lounge, c.action));
    // Flag actions send no reply to the session; only the published list carries them.
    EXPECT_TRUE(session->take().empty());
    EXPECT_EQ(scalar_int(std::string("SELECT ") + c.column + " FROM voice_sessions"), c.value);
    auto lists = published();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(c.column == std::string("is_muted") ? lists[0][0].is_muted : lists[0][0].is_deafened, c.value == 1);
  }
  // A channel the member is not in: nothing changes, the list still goes out.
  send(*session, voice_json(studio, "Mute"));
  EXPECT_EQ(rows(studio), 0);
  EXPECT_EQ(scalar_int("SELECT is_muted FROM voice_sessions"), 0);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(VoiceTest, JoiningAnotherChannelLeavesTheFirst) {
  send(*session, voice_json(lounge, "Join"));
  session->take();
  send(*session, voice_json(studio, "Join"));
  const std::string token = token_in(session->take());
  // The join to Studio has removed the Lounge row, leaving exactly one row, in Studio.
  EXPECT_EQ(rows(lounge), 0);
  EXPECT_EQ(rows(studio), 1);
  EXPECT_TRUE(relays_audio(studio, token));
  // An empty token makes no new handshake, and the Lounge membership is gone, so no audio is
  // relayed there.
  EXPECT_FALSE(relays_audio(lounge, ""));
  EXPECT_EQ(voice->active_channel_count(), 1u);
  EXPECT_EQ(session->context.voice->channel_id, std::optional<std::int64_t>(studio));
}

TEST_F(VoiceTest, RefusedJoinHasLeftTheEarlierChannelAndAnnouncesNothing) {
  send(*session, voice_json(lounge, "Join"));
  session->take();
  published();
  send(*session, voice_json(vault, "Join"));
  // The refusal is the single reply, with the reason text included.
  EXPECT_EQ(kinds(session->take()), (std::vector<std::string>{"Error:Permission denied"}));
  EXPECT_TRUE(published().empty());
  // The earlier Lounge membership is already gone from both store and relay, even though the new
  // join failed; still nothing is published.
  EXPECT_EQ(rows(lounge), 0);
  EXPECT_EQ(rows(vault), 0);
  EXPECT_EQ(voice->active_channel_count(), 0u);
}

TEST_F(VoiceTest, AMemberWithoutSpeakVoiceHearsButIsNotRelayed) {
  // Only join_voice is granted on Vault, so the member joins and gets a token but may not speak.
  grant_on(vault, "join_voice");
  send(*session, voice_json(vault, "Join"));
  const std::string token = token_in(session->take());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(voice->active_channel_count(), 1u);
  // The membership counts as an active channel, but the relay passes on none of this user's audio.
  EXPECT_FALSE(relays_audio(vault, token));
  // Granted later, it counts from the next join.
  grant_on(vault, "speak_voice");
  // The grant made after joining does not change the existing membership; only this new join, with
  // its new token, picks it up.
  send(*session, voice_json(vault, "Join"));
  EXPECT_TRUE(relays_audio(vault, token_in(session->take())));
}

TEST_F(VoiceTest, LeavingAnotherChannelKeepsTheSessionsOwnVoice) {
  send(*session, voice_json(lounge, "Join"));
  const std::string token = token_in(session->take());
  ASSERT_TRUE(relays_audio(lounge, token));
  // A row left in another channel, as a second session of the user makes.
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (" + std::to_string(user_id) + ", " +
       std::to_string(studio) + ", '2026-01-01T00:00:00+00:00')");
  voice->add_voice_participant(user_id, studio, true);
  published();

  // Leaving a channel that is not the session's own answers with one SessionEnded for that channel
  // and publishes one list.
  send(*session, voice_json(studio, "Leave"));
  auto replies = session->take();
  ASSERT_EQ(kinds(replies), (std::vector<std::string>{"SessionEnded"}));
  const auto& ended =
      std::get<VoiceResponse::SessionEnded>(std::get<ServerMessage::VoiceResponse>(replies[0].value).value.value);
  EXPECT_EQ(ended.channel_id, studio);
  EXPECT_EQ(ended.user_id, user_id);
  EXPECT_EQ(published().size(), 1u);
  EXPECT_EQ(rows(studio), 0);
  // Relay membership in Studio is gone, so the handshake left at port 40000 relays nothing there.
  EXPECT_FALSE(relays_audio(studio, ""));
  // The own channel goes on: same token, same address, same membership.
  EXPECT_TRUE(relays_audio(lounge, ""));
  EXPECT_EQ(session->context.voice->channel_id, std::optional<std::int64_t>(lounge));

  // Leaving the own channel clears it and the relay forgets the token.
  send(*session, voice_json(lounge, "Leave"));
  EXPECT_EQ(kinds(session->take()), (std::vector<std::string>{"SessionEnded"}));
  EXPECT_EQ(rows(lounge), 0);
  EXPECT_FALSE(session->context.voice->channel_id);
  EXPECT_FALSE(voice->accept_handshake(user_id, token, udp::endpoint()));
  auto lists = published();
  ASSERT_EQ(lists.size(), 1u);
  // The published list is now empty, since no one is left in voice.
  EXPECT_TRUE(lists[0].empty());
}

TEST_F(VoiceTest, TokenLogInRestoresAPermittedMembershipAndDropsARevokedOne) {
  send(*session, voice_json(lounge, "Join"));
  session->take();
  // Signs a session token for mallory with the server's secret, as a later log-in by token would
  // present it.
  auto token = session::create_session_token(state->jwt_secret, user_id, "mallory", 0);
  ASSERT_TRUE(token);

  TestSession resumed(*state);
  send(resumed, token_json(*token));
  auto replies = resumed.take();
  std::vector<std::string> voice_kinds;
  // Log-in replies unrelated to voice come out as "other" and are dropped, leaving the voice list
  // followed by a new token.
  for (const auto& k : kinds(replies))
    if (k != "other") voice_kinds.push_back(k);
  EXPECT_EQ(voice_kinds, (std::vector<std::string>{"ActiveSessions", "Token"}));
  EXPECT_EQ(resumed.context.voice->channel_id, std::optional<std::int64_t>(lounge));
  // The restored membership is live in the relay under the newly issued token.
  EXPECT_TRUE(relays_audio(lounge, token_in(replies)));

  // Ending the resumed session leaves the channel in store and relay.
  run_to_end(end_session(resumed.context));
  EXPECT_EQ(rows(lounge), 0);
  EXPECT_EQ(voice->active_channel_count(), 0u);

  // A stored membership in a channel the user may no longer join goes.
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (" + std::to_string(user_id) + ", " +
       std::to_string(vault) + ", '2026-01-01T00:00:00+00:00')");
  published();
  TestSession refused(*state);
  send(refused, token_json(*token));
  replies = refused.take();
  // The revoked membership gets no token, no voice channel and no row, and exactly one published
  // list, which is empty.
  EXPECT_TRUE(token_in(replies).empty());
  EXPECT_FALSE(refused.context.voice->channel_id);
  EXPECT_EQ(rows(vault), 0);
  EXPECT_EQ(voice->active_channel_count(), 0u);
  auto lists = published();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].empty());
}

}  // namespace
}  // namespace qm::handlers
