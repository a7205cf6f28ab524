// Incoming webhooks on the real server: curl posting from distinct loopback
// addresses, a real store with real Argon2id-hashed tokens, and a WebSocket
// client logged in on the same state, following the channel.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "db/channels.hpp"
#include "db/groups.hpp"
#include "db/hot_values.hpp"
#include "db/webhooks.hpp"
#include "handlers/client_session.hpp"
#include "http/webhooks.hpp"
#include "logging/log.hpp"
#include "metrics/metrics_collector.hpp"
#include "qm-common/tests/loopback_http_fixture.hpp"
#include "qm-server/tests/http/api_test_support.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"
#include "qm-server/tests/support/log_test_support.hpp"
#include "qm-server/tests/support/loopback_client.hpp"
#include "qm-server/tests/support/ws_client.hpp"
#include "session/outgoing_requests.hpp"
#include "ws/endpoint.hpp"

namespace qm::http {
namespace {

using testing::ApiTest;
using testing::Reply;
using WsClient = session::testing::WsClient;

class WebhookTest : public ApiTest {
 protected:
  // An ASSERT that fails inside SetUp returns from SetUp at once, so the later steps never run and
  // gtest skips the test body.
  void SetUp() override {
    ApiTest::SetUp();
    owner = add_user("owner");
    auto admins = db::ensure_admin_group(*state->db);
    ASSERT_TRUE(admins);
    ASSERT_TRUE(db::add_user_to_group(*state->db, owner, *admins));
    // The second argument is is_private, so hooks is the public channel and quiet the private one.
    hooks = channel("hooks", false);
    quiet = channel("quiet", true);
    // The string kept here is what create_webhook hands back, and the tests send it as the Bearer
    // value. The store holds only a hash of it.
    token = create_webhook("Deploys", hooks);
    // The WebSocket side on a port of its own, over the same state: the
    // channel broadcasts the webhook publishes on are the sessions' own.
    ws_port = net::test::free_port();
    net::NetworkOptions options;
    options.ip = "127.0.0.1";
    options.port = ws_port;
    options.no_tls = true;
    // The session entry is built over the fixture's own state, so what the HTTP handler publishes
    // on a channel broadcast reaches these sessions.
    ws_server->start(options, ws::build_ws_router(false, handlers::client_session_entry(state)));
    ASSERT_TRUE(net::test::wait_listening(ws_port));
  }

  // The sessions end before their server's context goes, and that before
  // the state: what a session left in the state (its wake-ups on the
  // channel broadcasts) is released while the context that made it lives.
  void TearDown() override {
    reader.reset();
    // Waits at most 500 × 20 ms = 10 s for the server to count no open connection, so the reader's
    // session has really ended. After that it goes on quietly.
    for (int i = 0; i < 500 && state->metrics->connection_count.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ws_server is an optional only so that it can be destroyed here, before ApiTest::TearDown
    // releases the state.
    ws_server.reset();
    ApiTest::TearDown();
  }

  // On failure it records a non-fatal error and returns -1, so the test goes on with an id that no
  // channel has.
  std::int64_t channel(const std::string& name, bool is_private) {
    db::NewChannel made;
    made.name = name;
    made.created_by = owner;
    made.is_private = is_private;
    auto created = db::create_channel(*state->db, made);
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    return created ? created->id : -1;
  }

  std::string create_webhook(const std::string& name, std::int64_t channel_id) {
    // await_value runs the store coroutine to its end. An empty string comes back when creating
    // the webhook failed.
    auto made = db::testing::await_value(db::create_webhook(state->db, name, channel_id, owner));
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : std::string();
  }

  // A member logged in over the WebSocket: it follows every channel it may
  // view (the public one, not the private one).
  WsClient& log_in_reader() {
    const std::int64_t id = add_user("reader");
    // Membership in the default group is what lets the reader view the public channel.
    EXPECT_TRUE(db::add_user_to_default_group(*state->db, id));
    reader = std::make_unique<WsClient>(ws_port);
    // Signed with the state's own jwt_secret, so the WebSocket server accepts this token.
    auto session_token = session::create_session_token(state->jwt_secret, id, "reader", 0);
    EXPECT_TRUE(session_token);
    EXPECT_TRUE(reader->send(R"({"Auth":{"TokenLogin":{"token":")" + *session_token + R"(","protocol_version":6}}})"));
    EXPECT_TRUE(next_with(R"("Auth":{"Success")"));
    // Everything of the log-in is in before the answer to a later request.
    EXPECT_TRUE(reader->send(R"({"ChannelRequest":"GetChannels"})"));
    EXPECT_TRUE(next_with(R"("ChannelList")"));
    // The client is owned by the reader field. The reference lasts until TearDown, or until a
    // later call replaces the client.
    return *reader;
  }

  // Reads at most 50 frames, each waited for up to 10 s, and returns the first one that contains
  // part. Frames it skips are gone for later calls. It gives nullopt on a timeout, a closed socket
  // or 50 frames without a match.
  std::optional<std::string> next_with(const std::string& part) {
    for (int i = 0; i < 50; ++i) {
      auto text = reader->read(std::chrono::seconds(10));
      if (!text) return std::nullopt;
      if (text->find(part) != std::string::npos) return text;
    }
    return std::nullopt;
  }

  // A POST from loopback address 127.0.0.`host`.
  Reply post(int host, const std::string& body, const std::string& headers) {
    // The pre-increment gives each body a file of its own, so earlier bodies are never
    // overwritten.
    const std::string file = dir.file("body-" + std::to_string(++bodies));
    std::ofstream(file, std::ios::binary) << body;
    // --interface sets curl's source address, so each host number is a separate key for the
    // per-address webhook limiter.
    return fetch(testing::kHttp1, "/api/webhooks",
                 "--interface 127.0.0." + std::to_string(host) + " " + headers + " --data-binary @" + file);
  }
  Reply post_json(int host, const std::string& body, const std::string& bearer) {
    return post(host, body, "-H 'Content-Type: application/json' -H 'Authorization: Bearer " + bearer + "'");
  }

  // Yields -1 both when no row comes back and when the value is NULL, as MAX(id) over an empty
  // table would give.
  std::int64_t count(const std::string& sql) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_int64(0); });
    return row && *row ? **row : -1;
  }
  // Yields nullopt both for a missing row and for a NULL column.
  std::optional<std::string> text(const std::string& sql) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_optional_text(0); });
    return row && *row ? **row : std::nullopt;
  }
  std::int64_t messages() { return count("SELECT COUNT(*) FROM messages"); }

  std::int64_t owner = 0;
  std::int64_t hooks = 0;
  std::int64_t quiet = 0;
  std::string token;
  // Built in place at construction, so TearDown can destroy it early with reset().
  std::optional<net::test::TestServer> ws_server{std::in_place};
  std::uint16_t ws_port = 0;
  std::unique_ptr<WsClient> reader;
  // Counter for the body file names that post() writes.
  int bodies = 0;
};

const std::string kJson = "-H 'Content-Type: application/json'";

// Each letter appended is two bytes long. So 2000 letters make exactly 4000 bytes and pass, while
// 2001 make 4002 bytes and exceed the limit.
std::string two_byte_letters(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xc3\xa9";
  return out;
}

TEST_F(WebhookTest, EachRefusalAnswersWithItsStatusAndText) {
  const std::string good = "-H 'Authorization: Bearer " + token + "'";
  const std::string ok_body = R"({"content":"hi"})";
  struct Case {
    std::string headers;
    std::string body;
    int status;
    std::string answer;  // exact body; "*" when not compared
  };
  // The parse prefix belongs to 400 replies, for bodies that are not JSON. The shape prefix
  // belongs to 422 replies, for JSON of the wrong form.
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // In the Bearer rows, a lower-case scheme, a missing space, a missing token, Basic and a
  // non-ASCII token all count as a missing header. With two spaces the form passes, and the token
  // check refuses it instead.
  const Case cases[] = {
      // Content types: JSON and any application/...+json, parameters allowed.
      {"-H 'Content-Type: text/plain' " + good, ok_body, 415, "Expected request with `Content-Type: application/json`"},
      {good, ok_body, 415, "Expected request with `Content-Type: application/json`"},
      {"-H 'Content-Type: application/jsonx' " + good, ok_body, 415,
       "Expected request with `Content-Type: application/json`"},
      {"-H 'Content-Type: application/vnd.ci+json; charset=utf-8' " + good, ok_body, 200, ""},
      // Payload forms.
      {kJson + " " + good, R"(["both forms",null])", 200, ""},
      {kJson + " " + good, R"(["named","Robot"])", 200, ""},
      {kJson + " " + good, R"({"username":null,"other":{"x":[1]},"content":"keys in any order"})", 200, ""},
      {kJson + " " + good, R"(["a","b","c"])", 400, parse + "trailing characters at line 1 column 10"},
      {kJson + " " + good, R"({"content":)", 400, "*"},
      {kJson + " " + good, R"([])", 422,
       shape + "invalid length 0, expected struct WebhookPayload with 2 elements at line 1 column 3"},
      {kJson + " " + good, R"(["a"])", 422,
       shape + "invalid length 1, expected struct WebhookPayload with 2 elements at line 1 column 6"},
      {kJson + " " + good, R"({"username":"x"})", 422, shape + "missing field `content` at line 1 column 17"},
      {kJson + " " + good, R"({"content":"a","content":"b"})", 422,
       shape + "duplicate field `content` at line 1 column 26"},
      {kJson + " " + good, R"({"content":"a","username":"b","username":"c"})", 422,
       shape + "duplicate field `username` at line 1 column 42"},
      {kJson + " " + good, R"({"content":"a","username":5})", 422, "*"},
      {kJson + " " + good, R"("text")", 422, "*"},
      // The Bearer form.
      {kJson, ok_body, 401, R"({"error":"Missing Authorization header"})"},
      {kJson + " -H 'Authorization: bearer " + token + "'", ok_body, 401, R"({"error":"Missing Authorization header"})"},
      {kJson + " -H 'Authorization: Bearer'", ok_body, 401, R"({"error":"Missing Authorization header"})"},
      {kJson + " -H 'Authorization: Bearer" + token + "'", ok_body, 401, R"({"error":"Missing Authorization header"})"},
      {kJson + " -H 'Authorization: Basic " + token + "'", ok_body, 401, R"({"error":"Missing Authorization header"})"},
      {kJson + " -H 'Authorization: Bearer \xc3\xa9'", ok_body, 401, R"({"error":"Missing Authorization header"})"},
      // Well formed, but no webhook takes it.
      {kJson + " -H 'Authorization: Bearer wrong'", ok_body, 401, R"({"error":"Invalid webhook token"})"},
      {kJson + " -H 'Authorization: Bearer  " + token + "'", ok_body, 401, R"({"error":"Invalid webhook token"})"},
      // The length limit counts UTF-8 bytes: 4000 by default.
      {kJson + " " + good, R"({"content":")" + std::string(4000, 'a') + R"("})", 200, ""},
      {kJson + " " + good, R"({"content":")" + std::string(4001, 'a') + R"("})", 400,
       R"({"error":"Message content exceeds limit of 4000 characters"})"},
      {kJson + " " + good, R"({"content":")" + two_byte_letters(2000) + R"("})", 200, ""},
      {kJson + " " + good, R"({"content":")" + two_byte_letters(2001) + R"("})", 400,
       R"({"error":"Message content exceeds limit of 4000 characters"})"},
  };
  int host = 10;
  for (const Case& c : cases) {
    // Only the first 60 bytes of the body go into the trace, which keeps the 4000-byte bodies out
    // of failure output.
    SCOPED_TRACE(c.headers + " " + c.body.substr(0, 60));
    const std::int64_t before = messages();
    Reply r = post(++host, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A "*" answer means only the status is checked here. The next test looks at two of those
    // bodies.
    if (c.answer != "*") {
      EXPECT_EQ(r.body, c.answer);
    }
    // An accepted post answers with an empty body and no content-type header at all. Refusals use
    // JSON when the text is JSON, and plain text otherwise.
    if (c.status == 200) {
      EXPECT_FALSE(r.has_header("content-type: text/plain; charset=utf-8")) << r.headers;
      EXPECT_EQ(r.headers.find("content-type:"), std::string::npos) << r.headers;
    } else if (c.answer.starts_with("{")) {
      EXPECT_TRUE(r.has_header("content-type: application/json")) << r.headers;
    } else {
      EXPECT_TRUE(r.has_header("content-type: text/plain; charset=utf-8")) << r.headers;
    }
    // Only accepted posts store exactly one row. Every refusal leaves the table unchanged.
    EXPECT_EQ(messages(), before + (c.status == 200 ? 1 : 0));
  }
}

// The table's refusals that the reader does not spell out in full.
TEST_F(WebhookTest, ShapeRefusalsNameTheFieldAndTheExpectation) {
  // The field's path, the "invalid type" wording and what was expected are checked as fragments,
  // since the whole text is not pinned.
  Reply wrong_name = post_json(50, R"({"content":"a","username":5})", token);
  EXPECT_EQ(wrong_name.status, 422);
  EXPECT_TRUE(wrong_name.body.starts_with("Failed to deserialize the JSON body into the target type: username: "
                                          "invalid type"))
      << wrong_name.body;
  EXPECT_NE(wrong_name.body.find("expected a string"), std::string::npos) << wrong_name.body;
  Reply not_a_record = post_json(51, R"("text")", token);
  EXPECT_EQ(not_a_record.status, 422);
  EXPECT_NE(not_a_record.body.find("invalid type"), std::string::npos) << not_a_record.body;
  EXPECT_NE(not_a_record.body.find("expected struct WebhookPayload"), std::string::npos) << not_a_record.body;
}

TEST_F(WebhookTest, LengthLimitFollowsTheSettingAndFallsBackTo4000) {
  struct Case {
    std::optional<std::string> setting;  // none: no row
    std::size_t limit;
  };
  // "+12" is read as 12. A missing row, a non-number and a negative value all fall back to the
  // default 4000.
  const Case cases[] = {{"10", 10}, {"+12", 12}, {std::nullopt, 4000}, {"ten", 4000}, {"-5", 4000}};
  int host = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<none>"));
    // Each case starts with no row, so the case with no setting really has none.
    exec("DELETE FROM server_settings WHERE key = 'max_message_length'");
    if (c.setting) exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('max_message_length', '" + *c.setting +
           "', '2026-01-01T00:00:00+00:00')");
    // Drops the value the store holds for this setting, so the next request reads the row just
    // written and not the previous case's limit.
    state->db->hot_values().forget_setting("max_message_length");
    // Exactly limit bytes pass, and limit + 1 is refused with that number in the text. The 5 cases
    // use addresses .61 to .70.
    EXPECT_EQ(post_json(++host, R"({"content":")" + std::string(c.limit, 'a') + R"("})", token).status, 200);
    Reply over = post_json(++host, R"({"content":")" + std::string(c.limit + 1, 'a') + R"("})", token);
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, R"({"error":"Message content exceeds limit of )" + std::to_string(c.limit) + R"( characters"})");
  }
}

// 30 at once per address, then one every 2 s; requests the reader refuses
// use no cell, and every address has its own allowance. The limiter's clock
// stands still unless the test moves it: a post takes longer than 2 s / 30
// here (curl starts, Argon2id runs under the sanitizers).
TEST_F(WebhookTest, RateLimitIsPerAddress) {
  // The clock is shared through a pointer, so the limiter's lambda and the test read and move the
  // same instant.
  auto now = std::make_shared<std::atomic<runtime::Instant>>(std::chrono::steady_clock::now());
  http->webhook_limiter = std::make_shared<WebhookLimiter>(webhook_quota(), [now] { return now->load(); });
  // These bodies are refused as unparsable before the limiter is asked, so all 30 cells of address
  // 70 stay free.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post(70, "{", kJson).status, 400);
  // Even runs send the real token and get 200, odd runs send a wrong one and get 401. Each of the
  // 30 posts uses a cell.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // A bad token costs its cell too.
    EXPECT_EQ(post_json(70, R"({"content":"x"})", i % 2 == 0 ? token : "wrong").status, i % 2 == 0 ? 200 : 401);
  }
  // The 31st post from the same address is over the allowance, whatever its token.
  Reply refused = post_json(70, R"({"content":"x"})", token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"Rate limit exceeded"})");
  EXPECT_TRUE(refused.has_header("content-type: application/json"));
  EXPECT_FALSE(refused.has_header("retry-after")) << refused.headers;
  // Another address is not affected; forwarded-for headers change nothing.
  EXPECT_EQ(post_json(71, R"({"content":"x"})", token).status, 200);
  // The key is the socket's source address, so an X-Forwarded-For header does not move this post
  // to another allowance.
  EXPECT_EQ(post(70, R"({"content":"x"})",
                 kJson + " -H 'X-Forwarded-For: 203.0.113.9' -H 'Authorization: Bearer " + token + "'")
                .status,
            429);
  // 1900 ms is short of the 2 s refill, so no cell is back yet.
  now->store(now->load() + std::chrono::milliseconds(1900));
  EXPECT_EQ(post_json(70, R"({"content":"x"})", token).status, 429);
  // The total is now 2000 ms, which brings back exactly one cell. One post passes and the next is
  // refused.
  now->store(now->load() + std::chrono::milliseconds(100));
  EXPECT_EQ(post_json(70, R"({"content":"x"})", token).status, 200);
  EXPECT_EQ(post_json(70, R"({"content":"x"})", token).status, 429);
  // A minute later both addresses are whole again, and forgotten.
  now->store(now->load() + std::chrono::seconds(61));
  // After 61 s both address 70 and address 71 are full again. prune removes both keys and reports
  // the count, 2.
  EXPECT_EQ(http->webhook_limiter->prune(now->load()), 2u);
  EXPECT_EQ(http->webhook_limiter->key_count(), 0u);
}

TEST_F(WebhookTest, MessageReachesFollowersAsAStoredBotMessage) {
  WsClient& client = log_in_reader();
  Reply r = post_json(80, R"({"content":"deployed v2"})", token);
  ASSERT_EQ(r.status, 200) << r.body;
  // An accepted webhook answers with an empty body.
  EXPECT_EQ(r.body, "");
  auto chat = next_with(R"({"Chat":)");
  ASSERT_TRUE(chat);
  // The newest row is the webhook's message.
  const std::int64_t id = count("SELECT MAX(id) FROM messages");
  // The message is stored under the webhook creator's user id, but it shows the webhook's name and
  // is_bot true. Display name, avatar and rich content are null.
  for (const std::string& part : std::vector<std::string>{
           R"("id":)" + std::to_string(id) + ",", R"("content":"deployed v2")", R"("user_id":)" + std::to_string(owner),
        R"("username":"Deploys")", R"("display_name":null)", R"("avatar_url":null)",
        R"("channel_id":)" + std::to_string(hooks), R"("rich_content":null)", R"("is_bot":true)"}) {
    EXPECT_NE(chat->find(part), std::string::npos) << part << " in " << *chat;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(id) +
                  " AND is_bot = 1 AND name_override = 'Deploys' AND user_id = " + std::to_string(owner) +
                  " AND channel_id = " + std::to_string(hooks) +
                  " AND rich_content IS NULL AND recipient_id IS NULL AND parent_id IS NULL AND mentions IS NULL"
                  " AND broadcast_mention IS NULL"),
            1);
  // HTTP/2 carries the same post, from its own address.
  const std::string file = dir.file("h2.json");
  std::ofstream(file, std::ios::binary) << R"({"content":"over h2"})";
  // A different source address, .81, keeps this post clear of address 80's allowance.
  Reply h2 = fetch(testing::kHttp2, "/api/webhooks",
                   "--interface 127.0.0.81 " + kJson + " -H 'Authorization: Bearer " + token + "' --data-binary @" + file);
  EXPECT_EQ(h2.status, 200) << h2.body;
  auto second = next_with(R"("content":"over h2")");
  EXPECT_TRUE(second);
  (void)client;
}

TEST_F(WebhookTest, AuthorNameRules) {
  // An empty webhook name, to show which name is used when neither side gives one.
  const std::string unnamed = create_webhook("", hooks);
  struct Case {
    std::string body;
    const std::string* bearer;
    std::string stored;
  };
  // An empty username gives "Webhook Bot". An absent or null username falls back to the webhook's
  // name. An unnamed webhook gives "Webhook Bot" unless the post names itself.
  const Case cases[] = {
      {R"({"content":"a","username":""})", &token, "Webhook Bot"},
      {R"({"content":"a"})", &token, "Deploys"},
      {R"({"content":"a","username":null})", &token, "Deploys"},
      {R"({"content":"a","username":"CI"})", &token, "CI"},
      {R"({"content":"a"})", &unnamed, "Webhook Bot"},
      {R"({"content":"a","username":"CI"})", &unnamed, "CI"},
  };
  int host = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(post_json(++host, c.body, *c.bearer).status, 200);
    // Reads the name_override of the newest message, which is the one just posted.
    EXPECT_EQ(text("SELECT name_override FROM messages ORDER BY id DESC LIMIT 1"), c.stored);
  }
  // Called directly, an empty username string does not fall back to the webhook name "Deploys".
  EXPECT_EQ(webhook_author_name(std::string(""), "Deploys"), "Webhook Bot");
}

TEST_F(WebhookTest, NoBroadcastIsCreatedForAChannelNobodyFollows) {
  log_in_reader();
  // Logging in created a broadcast for the public channel the reader follows, and none for the
  // private one.
  ASSERT_TRUE(state->channel_broadcasts->contains(hooks));
  ASSERT_FALSE(state->channel_broadcasts->contains(quiet));
  const std::string quiet_token = create_webhook("Silent", quiet);
  Reply r = post_json(100, R"({"content":"nobody listens"})", quiet_token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE channel_id = " + std::to_string(quiet)), 1);
  // Storing the message in quiet did not create a broadcast for it.
  EXPECT_FALSE(state->channel_broadcasts->contains(quiet));
  // The reader, who follows the other channel only, hears nothing of it.
  ASSERT_EQ(post_json(101, R"({"content":"to the readers"})", token).status, 200);
  // next_with returns the first Chat frame of any kind. Had the quiet message been sent to the
  // reader, it would come first and the check below would fail.
  auto chat = next_with(R"({"Chat":)");
  ASSERT_TRUE(chat);
  EXPECT_NE(chat->find("to the readers"), std::string::npos) << *chat;
}

// The token is tried against every stored webhook; the one that matches
// decides the channel and the name.
TEST_F(WebhookTest, TheMatchingWebhookAmongSeveralDecidesChannelAndName) {
  const std::string second = create_webhook("Alerts", quiet);
  // A row whose stored hash cannot be read sits among the real ones. A match is still found past
  // it, and this row refuses even its own stored text used as a token.
  exec("INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) "
       "VALUES ('broken', 'not a hash', 1, 1, '2026-01-01T00:00:00+00:00')");
  ASSERT_EQ(post_json(110, R"({"content":"alert"})", second).status, 200);
  EXPECT_EQ(text("SELECT name_override || '@' || channel_id FROM messages ORDER BY id DESC LIMIT 1"),
            "Alerts@" + std::to_string(quiet));
  EXPECT_EQ(post_json(111, R"({"content":"x"})", "not a hash").status, 401);
}

TEST_F(WebhookTest, DatabaseFailuresAnswer500AndLog) {
  log::testing::CapturedLogFile log_file;

  // Storing fails: the row is refused by the store.
  exec("CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no room'); END");
  // The reader logs in after the trigger exists, and logging in does not insert messages.
  log_in_reader();
  Reply refused = post_json(120, R"({"content":"lost"})", token);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"Internal server error"})");
  exec("DROP TRIGGER refuse_messages");
  // Nothing was sent for it: the next Chat is the next message.
  ASSERT_EQ(post_json(121, R"({"content":"kept"})", token).status, 200);
  auto chat = next_with(R"({"Chat":)");
  ASSERT_TRUE(chat);
  EXPECT_NE(chat->find("kept"), std::string::npos) << *chat;
  // The token check fails when the table cannot be read.
  exec("ALTER TABLE webhooks RENAME TO webhooks_gone");
  Reply unreadable = post_json(122, R"({"content":"x"})", token);
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body, R"({"error":"Internal server error"})");
  exec("ALTER TABLE webhooks_gone RENAME TO webhooks");

  const std::string file = log_file.finish("verify_webhook_token");
  // Both failures are logged at ERROR level, once for the message save and once for the token
  // lookup.
  EXPECT_NE(file.find("ERROR qm_server::http: save_message_ext (webhook) error: Database error: "),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("ERROR qm_server::http: verify_webhook_token DB error: Database error: "), std::string::npos)
      << file;
}

class WebhookPreviewTest : public WebhookTest {
 protected:
  void SetUp() override {
    WebhookTest::SetUp();
    // Names resolve to the loopback fixture; address literals keep the
    // production rule.
    auto outgoing = std::make_shared<session::OutgoingRequests>(*http->outgoing);
    outgoing->client = qm::testing::loopback_only_client();
    // A 1.5 s limit for fetching a preview.
    outgoing->previews.timeout = std::chrono::milliseconds(1500);
    http->outgoing = outgoing;
    // /page has a title and /bare has none. Any other path on the fixture has no handler.
    pages.on("/page", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
      out.respond(200, "<html><head><title>A page</title></head></html>", {{"Content-Type", "text/html"}});
    });
    pages.on("/bare", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
      out.respond(200, "<html></html>", {{"Content-Type", "text/html"}});
    });
  }
  // Builds a URL with a host name that the loopback client resolves to the page fixture, on the
  // fixture's port.
  std::string link(std::string_view host, std::string_view path) const {
    return "http://" + std::string(host) + ":" + std::to_string(pages.port()) + std::string(path);
  }

  qm::testing::LoopbackHttpServer pages;
};

TEST_F(WebhookPreviewTest, LinksArePreviewedInOrderAndStoredWithTheMessage) {
  log_in_reader();
  // The list holds two pages, a missing page, private and localhost images, an image link with no
  // port, and the first page again.
  const std::string content = link("site.test", "/page") + " " + link("site.test", "/missing") + " " +
                           link("site.test", "/bare") + " http://192.168.1.10/a.png http://localhost/b.png " +
                           "http://site.test/Pic.PNG " + link("site.test", "/page");
  Reply r = post_json(130, R"({"content":")" + content + R"("})", token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto chat = next_with(R"({"Chat":)");
  ASSERT_TRUE(chat);
  auto stored = text("SELECT rich_content FROM messages ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(stored);
  // rich_content is stored as a JSON array of RichContent values, in the order the links appear in
  // the content.
  auto items = json::decode<std::vector<RichContent>>(*stored);
  ASSERT_TRUE(items) << *stored;
  // The page, the bare page, the image (as written, not lower-cased), the
  // page again; nothing for the missing page or the private addresses.
  ASSERT_EQ(items->size(), 4u) << *stored;
  const auto* page = std::get_if<RichContent::LinkPreview>(&(*items)[0].value);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, link("site.test", "/page"));
  EXPECT_EQ(page->title, "A page");
  const auto* bare = std::get_if<RichContent::LinkPreview>(&(*items)[1].value);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->url, link("site.test", "/bare"));
  EXPECT_FALSE(bare->title || bare->description || bare->image_url || bare->site_name);
  const auto* image = std::get_if<RichContent::Image>(&(*items)[2].value);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->url, "http://site.test/Pic.PNG");
  // The repeated link is fetched again and gives the same preview as the first time.
  EXPECT_EQ((*items)[3], (*items)[0]);
  // Only the four page links reach the fixture. The image links add no request there.
  EXPECT_EQ(pages.request_count(), 4u);  // page, missing, bare, page
  EXPECT_NE(chat->find(R"("rich_content":[)"), std::string::npos) << *chat;
}

}  // namespace
}  // namespace qm::http
