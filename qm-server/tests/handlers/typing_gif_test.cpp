// Typing indicators, entry watching and GIF search against a fake service.

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "handlers/gif_search.hpp"
#include "qm-common/tests/loopback_http_fixture.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::handlers {
namespace {

using testing::ChatTest;
using testing::messages_of;

// Builds the wire text of a typing notice through the real encoder. The third field is always
// true, so every call here stands for "is typing", with the channel id, the recipient id or both
// left empty.
std::string typing_json(std::optional<std::int64_t> channel_id, std::optional<std::int64_t> recipient_id) {
  return json::encode(ClientMessage{ClientMessage::Typing{channel_id, recipient_id, true}});
}

// The channel id decides the audience whenever one is given. A recipient alone limits the notice
// to that recipient. With neither, nobody hears it. An id for a channel the typist may not view,
// or one that does not exist, goes nowhere.
TEST_F(ChatTest, TypingReachesReadersOfTheChannelOrTheRecipientOnly) {
  auto alice_one = session_of(alice, "alice");
  auto alice_two = session_of(alice, "alice");
  auto bob_session = session_of(bob, "bob");

  // Both ids are given, so the recipient is ignored for routing. Every session reading the channel
  // gets exactly one notice, the typist's own two included, and the notice still carries bob as
  // recipient_id.
  send(*alice_one, typing_json(public_channel, bob));  // both ids: the channel only
  for (auto* s : {alice_one.get(), alice_two.get(), bob_session.get()}) {
    auto typing = messages_of<ServerMessage::UserTyping>(received(*s));
    ASSERT_EQ(typing.size(), 1u);
    EXPECT_EQ(typing[0].user_id, alice);
    EXPECT_EQ(typing[0].recipient_id, bob);
  }

  // received() was called on every session in the loop above, so the checks below see only what
  // this send produced. Bob gets the direct notice, and neither of alice's sessions gets an echo.
  send(*alice_one, typing_json(std::nullopt, bob));
  EXPECT_EQ(messages_of<ServerMessage::UserTyping>(received(*bob_session)).size(), 1u);
  EXPECT_TRUE(received(*alice_one).empty());
  EXPECT_TRUE(received(*alice_two).empty());

  // A notice with no channel and no recipient is sent to nobody.
  send(*alice_one, typing_json(std::nullopt, std::nullopt));
  EXPECT_TRUE(received(*bob_session).empty());

  // A private channel the typist may not view, even when it has followers.
  auto owner_session = session_of(owner, "owner");
  ASSERT_TRUE(state->channel_broadcasts->contains(private_channel));
  send(*alice_one, typing_json(private_channel, std::nullopt));
  EXPECT_TRUE(received(*owner_session).empty());

  // Made-up channel ids make no broadcast.
  const std::size_t broadcasts = state->channel_broadcasts->size();
  // Ten ids with no channel behind them. The unchanged broadcast count afterwards shows that a
  // typing notice never creates a broadcast entry for an unknown id.
  for (std::int64_t id = 5000; id < 5010; ++id) send(*alice_one, typing_json(id, std::nullopt));
  EXPECT_EQ(state->channel_broadcasts->size(), broadcasts);
}

// Watching is kept per user, not per session. Two starts from one session and a stop from the
// other session leave alice unregistered, and neither request sends a reply.
TEST_F(ChatTest, EntryWatchingIsPerUser) {
  auto one = session_of(alice, "alice");
  auto two = session_of(alice, "alice");
  const std::string start = json::encode(ClientMessage{ClientMessage::StartWatchingEntry{}});
  const std::string stop = json::encode(ClientMessage{ClientMessage::StopWatchingEntry{}});
  send(*one, start);
  send(*one, start);
  EXPECT_TRUE(state->entry_watchers->contains(alice));
  send(*two, stop);
  EXPECT_FALSE(state->entry_watchers->contains(alice));
  EXPECT_TRUE(received(*one).empty());
}

// The hyphen, dot, underscore and tilde pass through, while space, ampersand, slash and high bytes
// become %XX. A query of only spaces switches both services to trending. " x" keeps its leading
// space as %20. The two services order and name their parameters differently, and only one of them
// adds contentfilter=off, on search only.
TEST(GifQuery, EncodesEveryByteButTheUnreservedOnesInUpperCaseHex) {
  EXPECT_EQ(encode_gif_query("cats & dogs"), "cats%20%26%20dogs");
  EXPECT_EQ(encode_gif_query("a-b.c_d~e/\xC3\xA4"), "a-b.c_d~e%2F%C3%A4");
  EXPECT_EQ(klipy_request_url("http://k", "K", "  "), "http://k/v2/trending?key=K&limit=20");
  EXPECT_EQ(klipy_request_url("http://k", "K", " x"), "http://k/v2/search?q=%20x&key=K&limit=20&contentfilter=off");
  EXPECT_EQ(giphy_request_url("http://g", "G", ""), "http://g/v1/gifs/trending?api_key=G&limit=20&rating=g");
  EXPECT_EQ(giphy_request_url("http://g", "G", "x"), "http://g/v1/gifs/search?api_key=G&q=x&limit=20&rating=g");
}

// Builds one result in the first service's shape. The id is spliced in unquoted, so callers pass
// "\"a\"" for a string id or "7" for a number. The small URL is the main URL with "-small"
// appended.
std::string klipy_item(const std::string& id, const std::string& url) {
  return R"({"id":)" + id + R"(,"media_formats":{"gif":{"url":")" + url + R"("},"tinygif":{"url":")" + url +
         R"(-small"}}})";
}
// The same for the second service's shape, with "downsized" as the main image and
// "fixed_height_small" as the preview.
std::string giphy_item(const std::string& id, const std::string& url) {
  return R"({"id":)" + id + R"(,"images":{"downsized":{"url":")" + url + R"("},"fixed_height_small":{"url":")" +
         url + R"(-small"}}})";
}

class GifTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    auto outgoing = std::make_shared<session::OutgoingRequests>(*state->outgoing);
    outgoing->client = loopback_client();
    // Both services share one loopback server, told apart by the /klipy and /giphy path prefixes
    // that serve() registers handlers under.
    const std::string base = "http://gifs.test:" + std::to_string(server.port());
    outgoing->klipy_base_url = base + "/klipy";
    outgoing->giphy_base_url = base + "/giphy";
    // Long enough for a loaded test machine; the hanging service below
    // outlasts it.
    outgoing->gif_timeout = std::chrono::milliseconds(2500);
    state->outgoing = outgoing;
  }

  // The body is captured by value, so the handler keeps its own copy after the caller's string is
  // gone.
  void serve(const std::string& path, std::string body) {
    server.on(path, [body](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
      out.respond(200, body, {{"Content-Type", "application/json"}});
    });
  }

  // Each call logs in a fresh alice session, so its received queue holds only this request's
  // answer. If no answer comes, the test records a failure and gets back a default response rather
  // than indexing an empty vector.
  ChannelResponse search(const std::string& query) {
    auto session = session_of(alice, "alice");
    ChannelRequest request;
    request.value = ChannelRequest::GetGifList{query};
    send(*session, json::encode(ClientMessage{ClientMessage::ChannelRequest{std::move(request)}}));
    auto answers = messages_of<ServerMessage::ChannelResponse>(received(*session));
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? ChannelResponse{} : answers[0].value;
  }

  // A GifList or any other non-error response gives nullopt, which compares unequal to every
  // expected error string.
  std::optional<std::string> error_of(const ChannelResponse& r) {
    if (auto* e = std::get_if<ChannelResponse::Error>(&r.value)) return e->value;
    return std::nullopt;
  }

  qm::testing::LoopbackHttpServer server;
};

TEST_F(GifTest, WithoutKeysNothingIsAskedAndTheAnswerSaysSo) {
  // Both a real query and an empty (trending) query give the same answer.
  for (const std::string query : {"cats", ""}) {
    EXPECT_EQ(error_of(search(query)),
              "GIF search not configured. Please contact the administrator to set up a Klipy or Giphy API key.");
  }
  // A request count of zero shows that the answer is made without any HTTP call.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GifTest, KlipyComesFirstEachIdOnceAndUnusableItemsAreLeftOut) {
  state->klipy_api_key = "kk";
  state->giphy_api_key = "gg";
  // The feed holds a usable "a", an item with a numeric id 7, an item "b" with no tinygif preview,
  // and a usable "c".
  serve("/klipy/v2/search", R"({"results":[)" + klipy_item(R"("a")", "ka") + "," + klipy_item("7", "num") + "," +
                                R"({"id":"b","media_formats":{"gif":{"url":"kb"}}})" + "," +
                                klipy_item(R"("c")", "kc") + "]}");
  // The second service repeats "c" and adds "d".
  serve("/giphy/v1/gifs/search", R"({"data":[)" + giphy_item(R"("c")", "gc") + "," + giphy_item(R"("d")", "gd") + "]}");
  auto answer = search("cats & dogs");
  auto* list = std::get_if<ChannelResponse::GifList>(&answer.value);
  ASSERT_TRUE(list);
  // Tuple order is id, main URL, preview URL. Items 7 and b are left out. The second service's "c"
  // is dropped as a duplicate, so only "d" follows the first service's "a" and "c".
  const std::vector<GifResult> expected{{"a", "ka", "ka-small"}, {"c", "kc", "kc-small"}, {"d", "gd", "gd-small"}};
  EXPECT_EQ(list->results, expected);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first service is queried before the second, and both get the same encoded query.
  EXPECT_EQ(requests[0].target, "/klipy/v2/search?q=cats%20%26%20dogs&key=kk&limit=20&contentfilter=off");
  EXPECT_EQ(requests[1].target, "/giphy/v1/gifs/search?api_key=gg&q=cats%20%26%20dogs&limit=20&rating=g");
}

TEST_F(GifTest, TwentyFromKlipyLeaveNoRoomForGiphy) {
  state->klipy_api_key = "kk";
  state->giphy_api_key = "gg";
  std::string items;
  // Twenty items with distinct ids k0 to k19, exactly the limit of 20 that appears in the request
  // URLs.
  for (int i = 0; i < 20; ++i) items += (i ? "," : "") + klipy_item("\"k" + std::to_string(i) + "\"", "u");
  serve("/klipy/v2/trending", R"({"results":[)" + items + "]}");
  serve("/giphy/v1/gifs/trending", R"({"data":[)" + giphy_item(R"("g")", "gu") + "]}");
  // A query of only spaces counts as empty, so both services are served on their trending paths.
  auto answer = search("   ");
  auto* list = std::get_if<ChannelResponse::GifList>(&answer.value);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->results.size(), 20u);
  // The last kept entry is k19, so the item from the second service was never appended.
  EXPECT_EQ(std::get<0>(list->results.back()), "k19");
}

TEST_F(GifTest, AFailingOrHangingServiceGivesNoResult) {
  state->klipy_api_key = "kk";
  // This handler never writes a response, and it sleeps 4000 ms, which outlasts the 2500 ms
  // gif_timeout.
  server.on("/klipy/v2/search", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  });
  EXPECT_EQ(error_of(search("cats")), "No GIFs found or API error");

  // Only the second service is configured from here on, so its unparsable body is the only source.
  // The client sees the same error for a timeout and for a parse failure.
  state->klipy_api_key.reset();
  state->giphy_api_key = "gg";
  serve("/giphy/v1/gifs/search", "not json");
  EXPECT_EQ(error_of(search("cats")), "No GIFs found or API error");
}

}  // namespace
}  // namespace qm::handlers
