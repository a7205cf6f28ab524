// Video stream requests and the stream stop at a user's last session end,
// with a real store, real sessions and the video relay's real shared state.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "db/permissions.hpp"
#include "db/private_channels.hpp"
#include "handlers_test_support.hpp"
#include "video_server/permission_check.hpp"
#include "video_server/video_server.hpp"

namespace qm::handlers {
namespace {

using boost::asio::ip::udp;
using testing::HandlersTest;
using testing::login_json;
using testing::register_json;
using testing::run_to_end;
using testing::TestSession;

using Lines = std::vector<std::string>;

// The request JSON is written by hand, so the test fixes the wire field names channel_id and
// is_screen independently of the encoder.
std::string start_stream_json(std::int64_t channel_id, bool is_screen) {
  return R"({"VideoRequest":{"StartStream":{"channel_id":)" + std::to_string(channel_id) +
         R"(,"is_screen":)" + (is_screen ? "true" : "false") + "}}}";
}
std::string stop_stream_json(std::int64_t channel_id) {
  return R"({"VideoRequest":{"StopStream":{"channel_id":)" + std::to_string(channel_id) + "}}}";
}
std::string list_streams_json(std::int64_t channel_id) {
  return R"({"VideoRequest":{"GetActiveStreams":{"channel_id":)" + std::to_string(channel_id) + "}}}";
}
// GetToken carries no fields and is sent as a bare string.
const std::string kVideoTokenJson = R"({"VideoRequest":"GetToken"})";

// One video message as a line: "started <user> <channel> screen|camera",
// "stopped <user> <channel>", "streams[ <user>:<channel>:screen|camera]..."
// (sorted) or "token <text>"; "" for any other message.
std::string video_line(const ServerMessage& m) {
  // Non-video messages map to "". Both readers below drop "", so status updates and other traffic
  // never appear in comparisons.
  auto* video = std::get_if<ServerMessage::VideoResponse>(&m.value);
  if (!video) return "";
  const auto kind = [](bool is_screen) { return is_screen ? "screen" : "camera"; };
  if (auto* r = std::get_if<VideoResponse::StreamStarted>(&video->value.value))
    return "started " + std::to_string(r->user_id) + " " + std::to_string(r->channel_id) + " " + kind(r->is_screen);
  if (auto* r = std::get_if<VideoResponse::StreamStopped>(&video->value.value))
    return "stopped " + std::to_string(r->user_id) + " " + std::to_string(r->channel_id);
  if (auto* r = std::get_if<VideoResponse::Token>(&video->value.value)) return "token " + r->value;
  // Entries are sorted, so the expected text does not depend on the order in which the relay lists
  // streams.
  if (auto* r = std::get_if<VideoResponse::ActiveStreams>(&video->value.value)) {
    Lines entries;
    for (const auto& [user, channel, is_screen] : r->value)
      entries.push_back(std::to_string(user) + ":" + std::to_string(channel) + ":" + kind(is_screen));
    std::sort(entries.begin(), entries.end());
    std::string out = "streams";
    for (const auto& entry : entries) out += " " + entry;
    return out;
  }
  // A video response of a kind not handled above becomes "video?" rather than "", so it fails
  // comparisons instead of being filtered out.
  return "video?";
}

class VideoSignallingTest : public HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    video::VideoServerOptions options;
    // The relay's permission check reads the same store that the handlers and the exec()
    // statements below use.
    options.check_permission = video::store_permission_check(state->db);
    // The socket is bound to port 0 on loopback, so each run gets a free port.
    video = std::make_shared<video::VideoServer>(
        udp::socket(testing::test_io(), udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), state->db,
        std::move(options));
    state->video_server = video;
    // The first account administers the server and passes every check.
    TestSession owner(*state);
    // The owner account is registered and its session ended before any other account exists, so
    // that owner is the one that administers the server.
    send(owner, register_json("owner", "owner pass"));
    run_to_end(end_session(owner.context));
    // All three rows are voice-only (is_text 0, is_voice 1). Only Vault is private, and mallory
    // has no grant there until a test inserts one.
    lounge = add_channel("Lounge", false);
    studio = add_channel("Studio", false);
    vault = add_channel("Vault", true);
    // Both follow Lounge and Studio from their session start.
    streamer = log_in(register_json("mallory", "first pass"));
    viewer = log_in(register_json("trudy", "second pass"));
    // The ids are read from the logged-in contexts, so the expected lines use whatever ids the
    // store assigned.
    mallory = streamer->context.current_user->id;
    trudy = viewer->context.current_user->id;
  }

  std::unique_ptr<TestSession> log_in(const std::string& auth_json) {
    auto session = std::make_unique<TestSession>(*state);
    send(*session, auth_json);
    // take() empties the log-in replies, so replies() later sees only messages caused by the
    // test's own requests.
    EXPECT_TRUE(session->context.logged_in());
    session->take();
    return session;
  }

  std::int64_t add_channel(const std::string& name, bool is_private) {
    // The name is spliced into the SQL as it is, so callers pass plain names without quotes.
    exec("INSERT INTO channels (name, created_by, created_at, is_text, is_voice, is_private, position) VALUES ('" +
         name + "', 1, '2026-01-01T00:00:00+00:00', 0, 1, " + (is_private ? "1" : "0") + ", 5)");
    // The id is looked up by name, so every channel a test adds needs a distinct name.
    const std::int64_t id = scalar_int("SELECT id FROM channels WHERE name = '" + name + "'");
    // Private channels are also recorded in the store's private channel set, not only by the
    // is_private column.
    if (is_private) state->db->private_channels().insert(id);
    return id;
  }

  // What the session's following of the channel received since the last call.
  Lines heard(TestSession& session, std::int64_t channel_id) {
    auto found = session.links.channels.find(channel_id);
    // The sentinel line cannot match any expected list, so a session that never followed the
    // channel fails the comparison.
    if (found == session.links.channels.end()) return {"not following"};
    Lines out;
    for (auto item = found->second.try_receive(); item.status == runtime::BroadcastStatus::Message;
         item = found->second.try_receive())
      if (auto line = video_line(item.message->message()); !line.empty()) out.push_back(line);
    return out;
  }

  // The video messages queued for the session itself since the last call
  // (status updates of other users' log-ins arrive there at any time).
  Lines replies(TestSession& session) {
    Lines out;
    // take() hands over and clears the session's own queue, so each call reports only what arrived
    // since the previous call.
    for (const auto& m : session.take())
      if (auto line = video_line(m); !line.empty()) out.push_back(line);
    return out;
  }

  std::string started(std::int64_t user, std::int64_t channel, bool is_screen) {
    return "started " + std::to_string(user) + " " + std::to_string(channel) + (is_screen ? " screen" : " camera");
  }
  std::string stopped(std::int64_t user, std::int64_t channel) {
    return "stopped " + std::to_string(user) + " " + std::to_string(channel);
  }

  std::shared_ptr<video::VideoServer> video;
  std::int64_t lounge = 0, studio = 0, vault = 0, mallory = 0, trudy = 0;
  std::unique_ptr<TestSession> streamer, viewer;
};

TEST_F(VideoSignallingTest, StartsAndStopsReachTheFollowersOfTheNamedChannel) {
  struct Step {
    std::string request;
    Lines in_lounge, in_studio;                       // what each follower hears there
    // nullopt means the relay holds no stream for mallory after the step. Otherwise the pair is
    // the stream's channel and its is_screen flag.
    std::optional<std::pair<std::int64_t, bool>> stream;  // the relay's entry afterwards
  };
  // The steps run in order and share relay state. For example, the stop for Lounge at step three
  // ends the stream that step two moved to Studio.
  const Step steps[] = {
      {start_stream_json(lounge, false), {started(mallory, lounge, false)}, {}, {{lounge, false}}},
      // A second start moves the stream; the earlier channel hears no stop.
      {start_stream_json(studio, true), {}, {started(mallory, studio, true)}, {{studio, true}}},
      // The stop names the channel the client gives, whatever the stream's.
      {stop_stream_json(lounge), {stopped(mallory, lounge)}, {}, std::nullopt},
      // Without a stream the stop is still announced.
      {stop_stream_json(studio), {}, {stopped(mallory, studio)}, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    send(*streamer, step.request);
    // Starts and stops are never answered directly; they reach clients only through channel
    // broadcasts.
    EXPECT_EQ(replies(*streamer), Lines{});
    EXPECT_EQ(heard(*viewer, lounge), step.in_lounge);
    EXPECT_EQ(heard(*viewer, studio), step.in_studio);
    // The streamer's own session hears it as a follower, not as a reply.
    EXPECT_EQ(heard(*streamer, lounge), step.in_lounge);
    EXPECT_EQ(heard(*streamer, studio), step.in_studio);
    auto stream = video->stream_of(mallory);
    // The relay's entry is checked for presence first, so the field checks below run only when
    // both sides agree that a stream exists.
    ASSERT_EQ(stream.has_value(), step.stream.has_value());
    if (stream) {
      EXPECT_EQ(stream->channel_id, step.stream->first);
      EXPECT_EQ(stream->is_screen, step.stream->second);
    }
  }
}

TEST_F(VideoSignallingTest, AStopForAChannelWithoutBroadcastCreatesNone) {
  send(*streamer, start_stream_json(lounge, false));
  heard(*viewer, lounge);
  const std::size_t broadcasts = state->channel_broadcasts->size();
  // Unknown ids of several shapes: a large positive id, a negative id, and one beyond the 32-bit
  // range.
  for (std::int64_t channel : {std::int64_t{987654321}, std::int64_t{-5}, std::int64_t{123456789012}}) {
    send(*streamer, stop_stream_json(channel));
    EXPECT_FALSE(state->channel_broadcasts->get(channel)) << channel;
  }
  EXPECT_EQ(state->channel_broadcasts->size(), broadcasts);
  // Even though no stop named Lounge, the stream is gone, in line with step three above, where a
  // stop ended a stream running in a different channel.
  EXPECT_FALSE(video->stream_of(mallory));
  EXPECT_EQ(heard(*viewer, lounge), Lines{});
}

TEST_F(VideoSignallingTest, AStartWithoutJoinVoiceIsDroppedSilently) {
  // Vault is private and the Default group has no join_voice there, so the start gets no reply, no
  // relay entry and no broadcast.
  send(*streamer, start_stream_json(vault, true));
  EXPECT_EQ(replies(*streamer), Lines{});
  EXPECT_FALSE(video->stream_of(mallory));
  EXPECT_FALSE(state->channel_broadcasts->get(vault));
  // A running stream elsewhere stays as it is.
  send(*streamer, start_stream_json(lounge, false));
  heard(*viewer, lounge);
  // A refused start while streaming elsewhere leaves the Lounge stream in place and announces no
  // stop to Lounge.
  send(*streamer, start_stream_json(vault, true));
  EXPECT_EQ(video->stream_of(mallory)->channel_id, lounge);
  EXPECT_EQ(heard(*viewer, lounge), Lines{});

  exec("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) SELECT g.id, p.id, " +
       std::to_string(vault) + ", '2026-01-01T00:00:00+00:00' FROM user_groups g, permissions p " +
       "WHERE g.name = 'Default' AND p.name = 'join_voice'");
  // The cache for mallory is invalidated, so the next check reads the new grant.
  db::invalidate_permission_cache(*state->db, mallory);
  send(*streamer, start_stream_json(vault, true));
  EXPECT_EQ(video->stream_of(mallory)->channel_id, vault);
}

TEST_F(VideoSignallingTest, ActiveStreamsListOnlyTheRequestedChannelToTheAsker) {
  send(*streamer, start_stream_json(lounge, false));
  send(*viewer, start_stream_json(lounge, true));
  // User 4242 is registered on the relay directly, with no session behind it, so its appearance in
  // the list shows the list comes from relay state.
  video->register_stream(4242, studio, false);  // one the relay itself started
  const std::string m = std::to_string(mallory), t = std::to_string(trudy);
  struct Case {
    std::int64_t channel;
    std::string listed;
  };
  // Lounge lists both sessions' streams in sorted order, and Studio lists only the relay's own.
  // Vault and an unknown id still get a reply, the bare "streams" with no entries.
  for (const Case& c : {Case{lounge, "streams " + m + ":" + std::to_string(lounge) + ":camera " + t + ":" +
                                         std::to_string(lounge) + ":screen"},
                        Case{studio, "streams 4242:" + std::to_string(studio) + ":camera"},
                        Case{vault, "streams"}, Case{987654321, "streams"}}) {
    SCOPED_TRACE(c.channel);
    send(*streamer, list_streams_json(c.channel));
    EXPECT_EQ(replies(*streamer), Lines{c.listed});
    // The list goes only to the session that asked, never to other followers.
    EXPECT_EQ(replies(*viewer), Lines{});
    // Joining the channel's voice hands over the same list.
    if (c.channel != lounge && c.channel != studio) continue;
    send(*viewer, R"({"ChannelRequest":{"VoiceChannel":{"channel_id":)" + std::to_string(c.channel) +
                      R"(,"action":"Join"}}})");
    // replies() keeps only video lines, so the voice replies to the join are filtered out and just
    // the ActiveStreams list is compared.
    EXPECT_EQ(replies(*viewer), Lines{c.listed});
  }
}

TEST_F(VideoSignallingTest, OnlyTheLatestVideoTokenIsAccepted) {
  send(*streamer, kVideoTokenJson);
  send(*streamer, kVideoTokenJson);
  const Lines got = replies(*streamer);
  // Each token request gets its own reply.
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& line : got) {
    // rfind with position 0 only matches at the start, so this is a prefix test for "token ".
    ASSERT_EQ(line.rfind("token ", 0), 0u) << line;
    // Six characters of prefix plus the 36-character text form of a UUID.
    ASSERT_EQ(line.size(), 6u + 36u) << line;
    // Offset 14 of the token text holds the UUID version digit.
    EXPECT_EQ(line[6 + 14], '4') << line;  // a version 4 UUID
  }
  const std::string first = got[0].substr(6), second = got[1].substr(6);
  EXPECT_NE(first, second);
  // A new token replaces the previous one for the user, so only the second token matches.
  EXPECT_FALSE(video->token_matches(mallory, first));
  EXPECT_TRUE(video->token_matches(mallory, second));
  // Tokens are kept per user, so mallory's token fails for trudy.
  EXPECT_FALSE(video->token_matches(trudy, second));
}

TEST_F(VideoSignallingTest, TheStreamEndsWithTheUsersLastSession) {
  // A second session for mallory logs in by password; the stream and the token are created from
  // it.
  auto second = log_in(login_json("mallory", "first pass"));
  send(*second, start_stream_json(lounge, true));
  send(*second, kVideoTokenJson);
  // at(0) throws if no reply came, instead of reading past the end.
  const std::string token = replies(*second).at(0).substr(6);
  heard(*viewer, lounge);

  // Another session of the user goes on: the stream and token stay.
  run_to_end(end_session(second->context));
  EXPECT_EQ(heard(*viewer, lounge), Lines{});
  EXPECT_TRUE(video->stream_of(mallory));
  EXPECT_TRUE(video->token_matches(mallory, token));

  // With the last of mallory's sessions ended, Lounge followers hear one stop, and the relay drops
  // both the stream and the token.
  run_to_end(end_session(streamer->context));
  EXPECT_EQ(heard(*viewer, lounge), Lines{stopped(mallory, lounge)});
  EXPECT_FALSE(video->stream_of(mallory));
  EXPECT_FALSE(video->token_matches(mallory, token));

  // A user without a stream leaves no stop behind.
  auto lurker = log_in(register_json("lurker", "third pass"));
  run_to_end(end_session(viewer->context));
  EXPECT_EQ(heard(*lurker, lounge), Lines{});
}

}  // namespace
}  // namespace qm::handlers
