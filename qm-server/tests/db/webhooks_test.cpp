/*
 * Tests webhook tokens, webhook rows and slash commands against a chat fixture that makes two
 * channels. create and verify await the coroutine-based create_webhook and verify_webhook_token,
 * which return the plain token and an optional target. A test failure in either still lets the
 * test go on with an empty value. Tokens are checked for version-4 UUID form and for uniqueness.
 * Only a hash is stored, and verification needs the exact token. Listing, deleting and the refusal
 * of unknown channels are then checked for webhooks, and naming rules, ordering and type
 * conversion for slash commands.
 */
#include "db/webhooks.hpp"

#include <gtest/gtest.h>

#include <set>

#include "db/channels.hpp"
#include "qm-server/tests/support/chat_test_support.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"

namespace qm::db {
namespace {

using testing::await_value;

// SetUp adds general and alerts so tests can check that a webhook's channel is kept apart and that
// deleting one channel leaves the other's webhooks.
class Webhooks : public testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    general = add_channel("general");
    alerts = add_channel("alerts", 1);
  }
  // Creates a webhook owned by kAnn and returns the plain token the caller must keep; on failure
  // it records the error and returns an empty string.
  std::string create(const std::string& name, std::int64_t channel_id) {
    auto token = await_value(create_webhook(db, name, channel_id, kAnn));
    EXPECT_TRUE(token) << token.error().display();
    return token ? *token : std::string();
  }
  // Returns the target the token opens, or nullopt when nothing matches; a failed call is recorded
  // and also reads as nullopt.
  std::optional<WebhookTarget> verify(const std::string& token) {
    auto target = await_value(verify_webhook_token(db, token));
    EXPECT_TRUE(target) << target.error().display();
    return target ? *target : std::nullopt;
  }
  std::int64_t general = 0;
  std::int64_t alerts = 0;
};

// xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx, lower-case hex, N one of 8, 9, a, b.
bool is_v4_uuid_text(const std::string& text) {
  // Any length other than 36 is refused before indexing, so the fixed offsets below stay in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Offsets 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Offset 14 is the version digit and offset 19 the variant digit.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(WebhookTokens, AreVersionFourUuidsInLowerCase) {
  // A sanity check on the checker: this UUID has '1' at offset 14, so it is not version 4 and must
  // be refused.
  EXPECT_FALSE(is_v4_uuid_text("123e4567-e89b-12d3-a456-426614174000"));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = new_webhook_token();
    ASSERT_TRUE(token);
    EXPECT_TRUE(is_v4_uuid_text(*token)) << *token;
    seen.insert(*token);
  }
  // All 50 distinct shows the generator does not repeat over a short run.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(Webhooks, TokensAreStoredHashedAndVerifyExactly) {
  EXPECT_FALSE(verify("anything"));  // no webhooks: no hashing at all

  std::string first = create("CI", general);
  const std::string stored = *text("SELECT hashed_token FROM webhooks");
  // rfind with position 0 tests only for a prefix, so this passes exactly when the stored text
  // begins with this argon2id PHC header.
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
  // The plain token must not appear anywhere in the stored column.
  EXPECT_EQ(stored.find(first), std::string::npos);

  // A row whose hash is no PHC text never matches and does not stop the search.
  exec(
      "INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) "
      "VALUES ('broken', 'not a hash', ?, 2, '2025-01-01T00:00:00+00:00')",
      general);
  // Made after the broken row, so reaching it means verification goes past a row it cannot parse.
  std::string second = create("Alerts", alerts);

  const WebhookTarget ci{"CI", general, kAnn};
  EXPECT_EQ(verify(first), ci);
  // Verifying the same token twice gives the same target, so a token is not used up by a check.
  EXPECT_EQ(verify(first), ci);
  EXPECT_EQ(verify(second), (WebhookTarget{"Alerts", alerts, kAnn}));

  std::string changed = first;
  // Changing only the last character, '0' to '1' or anything else to '0', gives a token one
  // character away from the real one.
  changed.back() = changed.back() == '0' ? '1' : '0';
  std::string capitals = first;
  // Same letters in upper case: hex digits must match in case as well, since the stored hash was
  // made from the lower-case text.
  for (auto& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The literal 'not a hash' is also the broken row's hash column, so a token equal to a stored
  // value must not match it; the empty string must fail as well.
  for (const auto& wrong : {changed, capitals, std::string("not a hash"), std::string()}) {
    EXPECT_FALSE(verify(wrong)) << wrong;
  }

  // Deleting the channel takes its webhooks along.
  ASSERT_TRUE(delete_channel(*db, general));
  // The general webhook went with its channel, and the alerts one still verifies.
  EXPECT_FALSE(verify(first));
  EXPECT_EQ(verify(second), (WebhookTarget{"Alerts", alerts, kAnn}));
}

TEST_F(Webhooks, ListingAndDeleting) {
  // A channel with no webhooks gives an empty list, not an error.
  auto none = get_webhooks(*db, general);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Four rows straight into the table, one in alerts; the hashes are placeholders because listing
  // never checks them.
  exec(
      "INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) VALUES "
      "('old', 'h1', ?, 2, '2025-01-01T00:00:00+00:00'), ('new', 'h2', ?, 2, '2025-03-01T00:00:00.5+00:00'), "
      "('mid', 'h3', ?, 2, '2025-02-01T00:00:00+00:00'), ('elsewhere', 'h4', ?, 2, '2025-04-01T00:00:00+00:00')",
      general, general, general, alerts);
  auto listed = get_webhooks(*db, general);
  ASSERT_TRUE(listed);
  // Only the three general rows are listed; 'elsewhere' belongs to alerts.
  ASSERT_EQ(listed->size(), 3u);
  // Ordered newest first by created_at; 'new' also has half a second that must survive parsing.
  EXPECT_EQ((*listed)[0].name, "new");
  EXPECT_EQ((*listed)[0].created_at, *parse_rfc3339("2025-03-01T00:00:00.5Z"));
  EXPECT_EQ((*listed)[1].name, "mid");
  EXPECT_EQ((*listed)[2].name, "old");

  ASSERT_TRUE(delete_webhook(*db, (*listed)[1].id));
  // Deleting an id that does not exist still succeeds.
  ASSERT_TRUE(delete_webhook(*db, 9999));
  EXPECT_EQ(get_webhooks(*db, general)->size(), 2u);

  // Channel 999 does not exist, so the insert fails as a Database error and no row is added.
  auto refused = await_value(create_webhook(db, "ghost", 999, kAnn));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Database);
  // Three rows: four inserted, 'mid' deleted, and the refused one never written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhooks"), 3);
}

TEST_F(Webhooks, SlashCommands) {
  // A Text command has no webhook URL and no required permission.
  auto hello =
      create_slash_command(*db, "hello", "Says hello", SlashCommandType::Text, "Hello!", std::nullopt, std::nullopt);
  ASSERT_TRUE(hello) << hello.error().display();
  auto deploy = create_slash_command(*db, "Zeta", "Deploys", SlashCommandType::Webhook, "deploying",
                                     "https://ci.example/deploy", "manage_channels");
  ASSERT_TRUE(deploy);
  // Each command gets its own id.
  EXPECT_NE(*hello, *deploy);
  auto kick = create_slash_command(*db, "alpha", "Kicks", SlashCommandType::Action, "kick", std::nullopt, std::nullopt);
  ASSERT_TRUE(kick);
  // The type is stored as the name of the enum value, here Webhook.
  EXPECT_EQ(text("SELECT command_type FROM slash_commands WHERE name = 'Zeta'"), "Webhook");

  // Names are unique: a second 'hello' is refused with the store's UNIQUE message, whatever its
  // other fields.
  auto taken = create_slash_command(*db, "hello", "Other", SlashCommandType::Action, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), AppError::Kind::Database);
  EXPECT_NE(taken.error().text().find("UNIQUE constraint failed: slash_commands.name"), std::string::npos);

  auto found = get_slash_command_by_name(*db, "hello");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (SlashCommandRow{*hello, "hello", "Says hello", "Text", "Hello!", std::nullopt, std::nullopt}));
  // Lookup by name matches case exactly: 'Hello' finds nothing but is not an error.
  auto wrong_case = get_slash_command_by_name(*db, "Hello");
  ASSERT_TRUE(wrong_case);
  EXPECT_FALSE(*wrong_case);

  // A type stored in small letters is listed as Text.
  exec(
      "INSERT INTO slash_commands (name, description, command_type, response, created_at) "
      "VALUES ('beta', 'd', 'webhook', 'r', '2020-01-01T00:00:00+00:00')");
  auto rows = get_slash_commands(*db);
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.name);
  // Names sort by byte value, so the capital Z of 'Zeta' comes before every lower-case name.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta", "hello"}));

  const DateTime now = *parse_rfc3339("2026-01-02T03:04:05Z");
  // Each command's created_at is set to the given time; the row type shown carries no creation
  // time of its own.
  auto commands = convert_slash_commands(*rows, now);
  ASSERT_EQ(commands.size(), 4u);
  // Index 0 is Zeta, index 1 alpha, index 2 beta, whose lower-case 'webhook' becomes Text, and
  // index 3 hello.
  EXPECT_EQ(commands[0].command_type, SlashCommandType::Webhook);
  EXPECT_EQ(commands[0].webhook_url, "https://ci.example/deploy");
  EXPECT_EQ(commands[0].required_permission, "manage_channels");
  EXPECT_EQ(commands[1].command_type, SlashCommandType::Action);
  EXPECT_EQ(commands[2].command_type, SlashCommandType::Text);
  for (const auto& command : commands) EXPECT_EQ(command.created_at, now);

  ASSERT_TRUE(delete_slash_command(*db, *hello));
  // As with webhooks, deleting an unknown id succeeds.
  ASSERT_TRUE(delete_slash_command(*db, 9999));
  // get_slash_command_by_name succeeds but finds nothing after the delete.
  EXPECT_FALSE(*get_slash_command_by_name(*db, "hello"));
  EXPECT_EQ(get_slash_commands(*db)->size(), 3u);
}

}  // namespace
}  // namespace qm::db
