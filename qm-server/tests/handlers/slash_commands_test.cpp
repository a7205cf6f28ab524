// Incoming-webhook management and slash commands on a real store, with a
// loopback HTTP server standing in for the endpoint of Webhook commands.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "admin_test_support.hpp"
#include "db/channels.hpp"
#include "db/webhooks.hpp"
#include "handlers/slash_commands.hpp"
#include "qm-common/tests/loopback_http_fixture.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using testing::AdminTest;
using testing::error_json;
using testing::kSuccess;
using testing::TestSession;

std::string slash_quoted(const std::string& text) { return json::encode(text); }

std::string slash_executed_json(const std::string& text) {
  return R"({"PermissionResponse":{"SlashCommandExecuted":)" + slash_quoted(text) + "}}";
}
std::string slash_execute_json(const std::string& name, const std::string& arguments) {
  return R"({"ExecuteSlashCommand":{"command_name":)" + slash_quoted(name) + R"(,"arguments":)" + slash_quoted(arguments) + "}}";
}
std::string slash_create_json(const std::string& name, const std::string& type, const std::string& response,
                                const std::string& url = "null", const std::string& permission = "null") {
  return R"({"CreateSlashCommand":{"name":)" + slash_quoted(name) + R"(,"description":"d","command_type":")" + type +
         R"(","response":)" + slash_quoted(response) + R"(,"webhook_url":)" + url + R"(,"required_permission":)" +
         permission + "}}";
}

class SlashTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    general = channel("general");
    random = channel("random");
  }

  std::int64_t channel(const std::string& name) {
    db::NewChannel made;
    made.name = name;
    made.created_by = 1;
    auto created = db::create_channel(*state->db, made);
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    return created ? created->id : -1;
  }

  // A member whose only extra grant is `permission`, server-wide or on one
  // channel.
  std::unique_ptr<TestSession> holder(const std::string& name, Permission permission,
                                      std::optional<std::int64_t> channel_id = std::nullopt) {
    auto session = member(name);
    const std::int64_t group_id = group("g-" + name, 20);
    EXPECT_TRUE(db::grant_group_permission(*state->db, group_id, permission, channel_id));
    join(id_of(*session), group_id);
    return session;
  }

  void command(const std::string& name, const std::string& type, const std::string& response,
               const std::string& url = "null", const std::string& permission = "null") {
    ASSERT_EQ(answer(*owner, slash_create_json(name, type, response, url, permission)), kSuccess) << name;
  }

  std::int64_t general = 0;
  std::int64_t random = 0;
};

TEST_F(SlashTest, WebhooksAreCreatedListedNewestFirstAndDeleted) {
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> tokens;
  for (const char* name : {"ci", "ci", ""}) {
    auto replies = replies_in((send(*owner, testing::request_json(R"({"CreateWebhook":{"channel_id":)" +
                                                                 std::to_string(general) + R"(,"name":")" + name +
                                                                 R"("}})")),
                               *owner));
    ASSERT_EQ(replies.size(), 1u);
    const auto* response = std::get_if<ServerMessage::PermissionResponse>(&replies[0].value);
    ASSERT_NE(response, nullptr);
    const auto* created = std::get_if<PermissionResponse::WebhookCreated>(&response->value.value);
    ASSERT_NE(created, nullptr) << server_message_to_json(replies[0]);
    EXPECT_TRUE(std::regex_match(created->value, uuid_v4)) << created->value;
    tokens.push_back(created->value);
    // Distinct creation times, so that the order is the store's to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM webhooks WHERE name = ''"), 1);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM webhooks WHERE hashed_token LIKE '$argon2id$v=19$m=19456,t=2,p=1$%'"),
            3);

  // Each token verifies against its own stored hash only.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::optional<db::WebhookTarget> target;
    testing::run_to_end([&]() -> Task<void> {
      auto verified = co_await db::verify_webhook_token(state->db, tokens[i]);
      if (verified) target = *verified;
    }());
    ASSERT_TRUE(target) << i;
    EXPECT_EQ(target->channel_id, general);
    EXPECT_EQ(target->creator_id, 1);
  }

  const std::string list = answer(*owner, R"({"GetWebhooks":{"channel_id":)" + std::to_string(general) + "}}");
  const std::int64_t newest = scalar_int("SELECT MAX(id) FROM webhooks");
  EXPECT_EQ(list.rfind(R"({"PermissionResponse":{"Webhooks":[[)" + std::to_string(newest) + R"(,"",")", 0), 0u)
      << list;
  for (const std::string& token : tokens) EXPECT_EQ(list.find(token), std::string::npos);
  EXPECT_EQ(list.find("argon2"), std::string::npos);
  EXPECT_EQ(answer(*owner, R"({"GetWebhooks":{"channel_id":)" + std::to_string(random) + "}}"),
            R"({"PermissionResponse":{"Webhooks":[]}})");

  EXPECT_EQ(answer(*owner, R"({"DeleteWebhook":{"webhook_id":)" + std::to_string(newest) + "}}"), kSuccess);
  EXPECT_EQ(answer(*owner, R"({"DeleteWebhook":{"webhook_id":999999}})"), kSuccess);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM webhooks"), 2);

  const std::string orphan = answer(*owner, R"({"CreateWebhook":{"channel_id":424242,"name":"x"}})");
  EXPECT_EQ(orphan.rfind(R"({"PermissionResponse":{"Error":"Database error: )", 0), 0u) << orphan;
}

TEST_F(SlashTest, WebhookManagementIsRefusedInSilence) {
  auto manager = holder("carol", Permission::ManageWebhooks, general);
  auto plain = member("dave");
  const std::string on_general = std::to_string(general);
  const std::string on_random = std::to_string(random);
  EXPECT_EQ(answer(*manager, R"({"GetWebhooks":{"channel_id":)" + on_general + "}}"),
            R"({"PermissionResponse":{"Webhooks":[]}})");
  const std::string created = answer(*manager, R"({"CreateWebhook":{"channel_id":)" + on_general + R"(,"name":"a"}})");
  EXPECT_NE(created.find("WebhookCreated"), std::string::npos) << created;
  const std::int64_t id = scalar_int("SELECT id FROM webhooks");
  const std::string refused[] = {
      R"({"GetWebhooks":{"channel_id":)" + on_random + "}}",
      R"({"CreateWebhook":{"channel_id":)" + on_random + R"(,"name":"b"}})",
      R"({"DeleteWebhook":{"webhook_id":)" + std::to_string(id) + "}}",
  };
  for (const std::string& request : refused) EXPECT_EQ(answer(*manager, request), "") << request;
  for (const std::string& request : refused) EXPECT_EQ(answer(*plain, request), "") << request;
  EXPECT_EQ(answer(*plain, R"({"GetWebhooks":{"channel_id":)" + on_general + "}}"), "");
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM webhooks"), 1);

  // Server-wide manage_webhooks and the gate both open deletion.
  auto wide = holder("erin", Permission::ManageWebhooks);
  EXPECT_EQ(answer(*wide, R"({"DeleteWebhook":{"webhook_id":)" + std::to_string(id) + "}}"), kSuccess);
  auto gatekeeper = holder("frank", Permission::ManagePermissions);
  EXPECT_EQ(answer(*gatekeeper, R"({"GetWebhooks":{"channel_id":)" + on_random + "}}"),
            R"({"PermissionResponse":{"Webhooks":[]}})");
}

TEST_F(SlashTest, CommandsAreManagedByManagersAndListedByName) {
  auto plain = member("dave");
  EXPECT_EQ(answer(*plain, slash_create_json("x", "Text", "r")), "");
  auto manager = holder("carol", Permission::ManageWebhooks);
  EXPECT_EQ(answer(*manager, slash_create_json("zeta", "Text", "z")), kSuccess);
  command("alpha", "Webhook", "c", R"("https://hooks.example/a")");
  command("Beta", "Action", "kick", "null", R"("manage_users")");
  const std::string taken = answer(*owner, slash_create_json("zeta", "Text", "again"));
  EXPECT_EQ(taken.rfind(R"({"PermissionResponse":{"Error":"Database error: )", 0), 0u) << taken;

  const auto names_and_urls = [&](TestSession& session) {
    auto replies = replies_in((send(session, testing::request_json(R"("GetSlashCommands")")), session));
    std::vector<std::string> out;
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return out;
    const auto& response = std::get<ServerMessage::PermissionResponse>(replies[0].value).value;
    const auto& commands = std::get<PermissionResponse::SlashCommands>(response.value).value;
    const DateTime now = DateTime::now();
    for (const SlashCommand& c : commands) {
      EXPECT_LE(std::abs(c.created_at.seconds - now.seconds), 2) << c.name;
      out.push_back(c.name + "=" + c.webhook_url.value_or("null"));
    }
    return out;
  };
  const std::vector<std::string> hidden = {"Beta=null", "alpha=null", "zeta=null"};
  const std::vector<std::string> shown = {"Beta=null", "alpha=https://hooks.example/a", "zeta=null"};
  EXPECT_EQ(names_and_urls(*plain), hidden);
  EXPECT_EQ(names_and_urls(*manager), shown);
  EXPECT_EQ(names_and_urls(*holder("frank", Permission::ManagePermissions)), shown);
  EXPECT_EQ(names_and_urls(*owner), shown);

  EXPECT_EQ(answer(*plain, R"({"DeleteSlashCommand":{"command_id":1}})"), "");
  EXPECT_EQ(answer(*manager, R"({"DeleteSlashCommand":{"command_id":999}})"), kSuccess);
  const std::int64_t zeta = scalar_int("SELECT id FROM slash_commands WHERE name = 'zeta'");
  EXPECT_EQ(answer(*owner, R"({"DeleteSlashCommand":{"command_id":)" + std::to_string(zeta) + "}}"), kSuccess);
  EXPECT_EQ(answer(*plain, slash_execute_json("zeta", "")), error_json("Command not found"));
}

TEST_F(SlashTest, TextCommandsSubstituteTheArguments) {
  command("echo", "Text", "you said {}");
  command("twice", "Text", "{} and {}!");
  command("plain", "Text", "no placeholder");
  exec("INSERT INTO slash_commands (name, description, command_type, response, created_at) "
       "VALUES ('lower', 'd', 'text', 'r {}', 'x'), ('odd', 'd', 'Other', 'r', 'x')");
  auto plain = member("dave");
  struct Case {
    std::string name;
    std::string arguments;
    std::string expected;  // "" for no answer
  };
  const Case cases[] = {
      {"echo", "hi  there ", slash_executed_json("you said hi  there ")},
      {"echo", "", slash_executed_json("you said {}")},
      {"echo", "{}", slash_executed_json("you said {}")},
      {"twice", "x", slash_executed_json("x and x!")},
      {"plain", "ignored", slash_executed_json("no placeholder")},
      {"/echo", "hi", error_json("Command not found")},
      {"Echo", "hi", error_json("Command not found")},
      {"lower", "hi", ""},
      {"odd", "hi", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(*plain, slash_execute_json(c.name, c.arguments)), c.expected) << c.name;
}

TEST_F(SlashTest, TheRequiredPermissionOrTheGateOpensACommand) {
  command("mod", "Text", "ok", "null", R"("manage_users")");
  command("loud", "Text", "ok", "null", R"("MANAGE_USERS")");
  command("bogus", "Text", "ok", "null", R"("no_such_permission")");
  command("open", "Text", "ok");
  auto plain = member("dave");
  auto moderator = holder("carol", Permission::ManageUsers);
  auto gatekeeper = holder("frank", Permission::ManagePermissions);
  const std::string ok = slash_executed_json("ok");
  const std::string denied = error_json("You don't have permission to use this command");
  struct Case {
    TestSession* session;
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {plain.get(), "mod", denied},      {moderator.get(), "mod", ok},    {gatekeeper.get(), "mod", ok},
      {plain.get(), "loud", denied},     {moderator.get(), "loud", ok},   {plain.get(), "bogus", denied},
      {moderator.get(), "bogus", denied}, {gatekeeper.get(), "bogus", ok}, {owner.get(), "bogus", ok},
      {plain.get(), "open", ok},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(*c.session, slash_execute_json(c.name, "")), c.expected)
        << c.name << " by " << c.session->context.current_user->username;
  }
}

// Webhook commands against a loopback server that stands in for a public
// host: the client's address policy maps every name there.
class SlashWebhookTest : public SlashTest {
 protected:
  void SetUp() override {
    SlashTest::SetUp();
    auto outgoing = std::make_shared<session::OutgoingRequests>(*state->outgoing);
    outgoing->client = std::make_shared<rich::HttpClient>(rich::AddressPolicy{
        [](std::string_view, std::chrono::milliseconds) {
          return std::optional<std::vector<rich::IpAddress>>({rich::IpAddress::v4(0x7F000001)});
        },
        [](const rich::IpAddress& a) { return a == rich::IpAddress::v4(0x7F000001); }});
    outgoing->slash_webhook_calls = std::make_shared<session::CallsInFlight>();
    state->outgoing = outgoing;
    base = "http://hooks.test:" + std::to_string(server.port());
  }

  // Lets the calls' tasks run until `done` holds or `limit` has passed.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto& io = testing::test_io();
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::size_t running(const TestSession& session) {
    return state->outgoing->slash_webhook_calls->running(id_of(session));
  }

  qm::testing::LoopbackHttpServer server;
  std::string base;
};

TEST_F(SlashWebhookTest, TheCallPostsTheContentAndUsernameWithEncodedUrlArguments) {
  server.on("/hook/a%20b%2Fc%3Fd%23e", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
    out.respond(204, "");
  });
  command("notify", "Webhook", "said: {}", slash_quoted(base + "/hook/{}?key=secret"));
  auto plain = member("dave");
  EXPECT_EQ(answer(*plain, slash_execute_json("notify", "a b/c?d#e")), slash_executed_json("Webhook triggered"));
  ASSERT_TRUE(run_until([&] { return server.request_count() == 1 && running(*plain) == 0; }));
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/hook/a%20b%2Fc%3Fd%23e?key=secret");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"content":"said: a b/c?d#e","username":"dave"})");
}

TEST_F(SlashWebhookTest, AFailedCallIsLoggedWithoutTheQueryOrCredentials) {
  server.on("/broken", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
    out.respond(500, "no");
  });
  server.on("/moved", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
    out.respond(302, "", {{"Location", "http://hooks.test/elsewhere"}});
  });
  const std::string with_secrets = "http://user:hunter2@hooks.test:" + std::to_string(server.port());
  command("broken", "Webhook", "c", slash_quoted(with_secrets + "/broken?token=s3cret"));
  command("moved", "Webhook", "c", slash_quoted(base + "/moved?token=s3cret"));
  auto plain = member("dave");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(answer(*plain, slash_execute_json("broken", "")), slash_executed_json("Webhook triggered"));
  EXPECT_EQ(answer(*plain, slash_execute_json("moved", "")), slash_executed_json("Webhook triggered"));
  const bool ended = run_until([&] { return server.request_count() == 2 && running(*plain) == 0; });
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  // The redirect is not followed.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_NE(logged.find("Slash command webhook call to http://hooks.test:" + std::to_string(server.port()) +
                        "/broken failed: HTTP status 500"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("/moved failed: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
}

TEST_F(SlashWebhookTest, AddressesAreCheckedAfterSubstitution) {
  command("loop", "Webhook", "c", slash_quoted("http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
  command("host", "Webhook", "c", slash_quoted("http://{}/x"));
  command("ftp", "Webhook", "c", slash_quoted("ftp://files.example/{}"));
  command("v6", "Webhook", "c", slash_quoted("http://[{}]/x"));
  command("words", "Webhook", "c", slash_quoted("see {}"));
  command("nourl", "Webhook", "c");
  auto plain = member("dave");
  const std::string blocked = error_json("Webhook URL is not allowed (internal addresses blocked)");
  struct Case {
    const char* name;
    const char* arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"loop", "", blocked},
      {"host", "10.1.2.3", blocked},
      {"host", "localhost", blocked},
      {"v6", "zz", error_json("Invalid webhook URL")},
      {"v6", "::1", error_json("Invalid webhook URL")},  // the colons arrive encoded
      {"words", "http://hooks.test/", error_json("Invalid webhook URL")},
      {"host", "evil.example:1@127.0.0.1", error_json("Invalid webhook URL")},
      {"ftp", "x", blocked},
      {"nourl", "x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(*plain, slash_execute_json(c.name, c.arguments)), c.expected) << c.name << " " << c.arguments;
  }
  run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(running(*plain), 0u);
}

TEST_F(SlashWebhookTest, AHangingEndpointEndsAtTheLimitAndEachUserRunsFourCallsAtMost) {
  state->outgoing->slash_webhook_timeout = std::chrono::milliseconds(1500);
  std::atomic<bool> release{false};
  server.on("/slow", [&release](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out.respond(200, "late");
  });
  command("slow", "Webhook", "c", slash_quoted(base + "/slow"));
  auto dave = member("dave");
  auto erin = member("erin");
  const std::string triggered = slash_executed_json("Webhook triggered");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(*dave, slash_execute_json("slow", "")), triggered) << i;
  EXPECT_EQ(answer(*dave, slash_execute_json("slow", "")), error_json("Too many webhook calls in progress"));
  EXPECT_EQ(answer(*erin, slash_execute_json("slow", "")), triggered);

  ASSERT_TRUE(run_until([&] { return running(*dave) == 0 && running(*erin) == 0; }, std::chrono::seconds(9)));
  const auto took = std::chrono::steady_clock::now() - started;
  release = true;
  // Ended by the limit, long before the endpoint would have answered.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  EXPECT_EQ(answer(*dave, slash_execute_json("slow", "")), triggered);
  ASSERT_TRUE(run_until([&] { return running(*dave) == 0; }));
}

TEST(SlashSubstitution, PlaceholdersAndEmptyArguments) {
  EXPECT_EQ(substitute_arguments("a {} b {}", "x"), "a x b x");
  EXPECT_EQ(substitute_arguments("a {} b", ""), "a {} b");
  EXPECT_EQ(substitute_arguments("{{}}", "x"), "{x}");
  EXPECT_EQ(substitute_arguments("{}", "{}"), "{}");
  EXPECT_EQ(substitute_arguments("none", "x"), "none");
}

}  // namespace
}  // namespace qm::handlers
