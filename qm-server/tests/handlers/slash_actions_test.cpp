// The built-in slash actions on a real store with live sessions: their
// usage hints, the moderation rules they share with the moderation requests,
// and what each does to the target.

#include <gtest/gtest.h>

#include "admin_test_support.hpp"
#include "db/channels.hpp"
#include "db/moderation.hpp"
#include "db/webhooks.hpp"
#include "handlers/slash_actions.hpp"

namespace qm::handlers {
namespace {

using db::Permission;
using testing::AdminTest;
using testing::TestSession;

std::string action_request_json(const std::string& name, const std::string& arguments) {
  return R"({"ExecuteSlashCommand":{"command_name":)" + json::encode(name) + R"(,"arguments":)" +
         json::encode(arguments) + "}}";
}

class SlashActionTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    for (const char* action : {"ban", "kick", "timeout", "untimeout", "slowmode", "Ban"}) {
      auto made = db::create_slash_command(*state->db, action, "", SlashCommandType::Action, action, std::nullopt,
                                           std::nullopt);
      ASSERT_TRUE(made) << action;
    }
    db::NewChannel made;
    made.name = "general";
    made.created_by = 1;
    auto created = db::create_channel(*state->db, made);
    ASSERT_TRUE(created);
    general = created->id;

    moderator = ranked("mod", 50, {Permission::ManageUsers});
    peer = ranked("peer", 50, {});
    boss = ranked("boss", 30, {Permission::AdminAccess});
    low = ranked("low", 10, {});
    plain = member("dave");
  }

  std::unique_ptr<TestSession> ranked(const std::string& name, std::int32_t position,
                                      std::vector<Permission> server_wide) {
    auto session = member(name);
    join(id_of(*session), group("g-" + name, position, std::move(server_wide)));
    return session;
  }

  // The text the command answered with ("" for anything else).
  std::string run(TestSession& session, const std::string& command, const std::string& arguments) {
    auto replies = replies_in((send(session, testing::request_json(action_request_json(command, arguments))), session));
    for (const ServerMessage& message : replies) {
      const auto* response = std::get_if<ServerMessage::PermissionResponse>(&message.value);
      if (response == nullptr) continue;
      if (const auto* done = std::get_if<PermissionResponse::SlashCommandExecuted>(&response->value.value))
        return done->value;
    }
    return {};
  }

  std::optional<std::string> text_of(const std::string& sql) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(sql);
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_optional_text(0); });
    if (!row || !*row) return std::nullopt;
    return **row;
  }

  // What reached the session since the last look: each message's JSON, and
  // whether it ends the session.
  static std::vector<std::pair<std::string, bool>> delivered(TestSession& session) {
    std::vector<std::pair<std::string, bool>> out;
    while (auto item = session.queue.second.try_receive()) {
      const ServerMessage& message = (*item)->message();
      if (std::holds_alternative<ServerMessage::UserStatusUpdate>(message.value)) continue;
      out.emplace_back(server_message_to_json(message), (*item)->ends_session());
    }
    return out;
  }

  std::int64_t general = 0;
  std::unique_ptr<TestSession> moderator, peer, boss, low, plain;
};

TEST_F(SlashActionTest, EveryActionAnswersWithItsTextsInTheOrderOfItsTests) {
  struct Case {
    TestSession* caller;
    const char* command;
    std::string arguments;
    std::string expected;
  };
  const std::string on_general = std::to_string(general);
  const Case cases[] = {
      {moderator.get(), "ban", "", "Usage: /ban <username> [reason]"},
      {moderator.get(), "kick", " \t\u3000 ", "Usage: /kick <username> [reason]"},
      {moderator.get(), "timeout", "", "Usage: /timeout <username> [minutes]"},
      {moderator.get(), "untimeout", "", "Usage: /untimeout <username>"},
      {moderator.get(), "slowmode", "", "Usage: /slowmode <channel_id> <seconds>"},
      {moderator.get(), "slowmode", "5", "Usage: /slowmode <channel_id> <seconds>"},
      {moderator.get(), "Ban", "low", "Unknown action: Ban"},
      // Permission first, so that names are not probed by those who may not act.
      {plain.get(), "ban", "nobody", "You don't have permission to ban users."},
      {plain.get(), "kick", "low", "You don't have permission to do that."},
      {plain.get(), "timeout", "low", "You don't have permission to timeout users."},
      {plain.get(), "untimeout", "low", "You don't have permission to remove timeouts."},
      {moderator.get(), "ban", "nobody", "User nobody not found"},
      {moderator.get(), "untimeout", "nobody", "User nobody not found"},
      {moderator.get(), "kick", "owner", "The server owner cannot be kicked."},
      {moderator.get(), "ban", "owner", "The server owner cannot be banned."},
      {moderator.get(), "timeout", "owner", "The server owner cannot be timed out."},
      {moderator.get(), "kick", "mod", "You cannot kick yourself."},
      {moderator.get(), "ban", "mod", "You cannot ban yourself."},
      {moderator.get(), "timeout", "mod 5", "You cannot time out yourself."},
      {moderator.get(), "kick", "boss", "Cannot kick an administrator"},
      {moderator.get(), "ban", "boss spam", "Cannot ban an administrator"},
      {moderator.get(), "kick", "peer", "You can only kick users with a lower role hierarchy."},
      {moderator.get(), "ban", "peer", "You can only ban users with a lower role hierarchy."},
      {moderator.get(), "timeout", "peer", "You can only time out users with a lower role hierarchy."},
      {moderator.get(), "untimeout", "peer", "You can only remove timeouts for users with a lower role hierarchy."},
      {moderator.get(), "untimeout", "mod", "Removed timeout from mod"},
      // No administrator rule for time-outs: the rank decides.
      {moderator.get(), "timeout", "boss 5", "Timed out boss for 5 minutes"},
      {moderator.get(), "slowmode", "abc 10", "Invalid channel ID"},
      {moderator.get(), "slowmode", "-3 10", "Invalid channel ID"},
      {moderator.get(), "slowmode", on_general + " 10", "You don't have permission to set slow mode."},
      {plain.get(), "slowmode", on_general + " 10", "You don't have permission to set slow mode."},
      {owner.get(), "slowmode", "987654 abc", "Set slow mode to 0 seconds on channel 987654"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(*c.caller, c.command, c.arguments), c.expected)
        << c.command << " " << c.arguments << " by " << c.caller->context.current_user->username;
  }
}

TEST_F(SlashActionTest, BanStoresAPermanentBanAndEndsEveryTargetSession) {
  TestSession second(*state);
  send(second, testing::login_json("low", "password1"));
  ASSERT_TRUE(second.context.logged_in());
  delivered(*low);
  delivered(second);
  const std::int64_t low_id = id_of(*low);
  const std::int64_t version = scalar_int("SELECT token_version FROM users WHERE id = " + std::to_string(low_id));

  EXPECT_EQ(run(*moderator, "ban", "low spam links"), "Banned user low");
  for (TestSession* session : {low.get(), &second}) {
    auto got = delivered(*session);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().first, R"({"Kicked":{"reason":"Banned: spam"}})");
    EXPECT_TRUE(got.front().second) << "the notice ends the session";
  }
  EXPECT_EQ(text_of("SELECT banned_until FROM users WHERE id = " + std::to_string(low_id)), "permanent");
  EXPECT_TRUE(groups_of(low_id).empty());
  EXPECT_EQ(scalar_int("SELECT token_version FROM users WHERE id = " + std::to_string(low_id)), version + 1);

  // Without a second word the reason is the prefix alone.
  auto other = ranked("other", 5, {});
  delivered(*other);
  EXPECT_EQ(run(*owner, "ban", "other"), "Banned user other");
  EXPECT_EQ(delivered(*other).front().first, R"({"Kicked":{"reason":"Banned: "}})");
}

TEST_F(SlashActionTest, KickFindsTheTargetByUsernameThenByAUniqueDisplayName) {
  exec("UPDATE users SET display_name = 'Lowly' WHERE username = 'low'");
  exec("UPDATE users SET display_name = 'low' WHERE username = 'peer'");
  delivered(*low);
  delivered(*peer);
  // "low" is low's username and peer's display name: the username wins.
  EXPECT_EQ(run(*moderator, "kick", "low"), "Kicked user low");
  EXPECT_EQ(delivered(*low).front(), std::make_pair(std::string(R"({"Kicked":{"reason":""}})"), true));
  EXPECT_TRUE(delivered(*peer).empty());
  EXPECT_EQ(run(*moderator, "kick", "Lowly go away"), "Kicked user Lowly");
  EXPECT_EQ(delivered(*low).front().first, R"({"Kicked":{"reason":"go"}})");
  // A kick stores nothing.
  EXPECT_EQ(groups_of(id_of(*low)).size(), 2u);

  exec("UPDATE users SET display_name = 'Twin' WHERE username IN ('low', 'dave')");
  EXPECT_EQ(run(*moderator, "kick", "Twin"), "User Twin not found");

  // An administrator may kick an administrator.
  delivered(*boss);
  EXPECT_EQ(run(*owner, "kick", "boss"), "Kicked user boss");
  EXPECT_EQ(delivered(*boss).front().first, R"({"Kicked":{"reason":""}})");
}

TEST_F(SlashActionTest, TimeoutUsesSixtyMinutesByDefaultAndClampsItsEnd) {
  const std::string where = " FROM users WHERE username = 'low'";
  delivered(*low);
  struct Case {
    std::string arguments;
    std::string expected;
    std::int64_t minutes_ahead;  // of the stored end; -1: now
  };
  const Case cases[] = {
      {"low", "Timed out low for 60 minutes", 60},
      {"low abc", "Timed out low for 60 minutes", 60},
      {"low +15 extra", "Timed out low for 15 minutes", 15},
      {"low -5", "Timed out low for -5 minutes", -1},
  };
  for (const Case& c : cases) {
    const DateTime before = DateTime::now();
    ASSERT_EQ(run(*moderator, "timeout", c.arguments), c.expected) << c.arguments;
    auto stored = text_of("SELECT timeout_until" + where);
    ASSERT_TRUE(stored) << c.arguments;
    auto until = parse_rfc3339(*stored);
    ASSERT_TRUE(until) << *stored;
    const std::int64_t expected = before.seconds + std::max<std::int64_t>(c.minutes_ahead, 0) * 60;
    EXPECT_LE(std::abs(until->seconds - expected), 2) << c.arguments;
  }
  auto timed_out = db::is_timed_out(*state->db, id_of(*low));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out) << "a negative length ends at once";

  EXPECT_EQ(run(*moderator, "timeout", "low 99999999999999"), "Timed out low for 99999999999999 minutes");
  auto stored = text_of("SELECT timeout_until" + where);
  ASSERT_TRUE(stored);
  EXPECT_EQ(parse_rfc3339(*stored)->seconds, db::kLatestEnd.seconds) << *stored;

  // The target is told each time, as by the time-out request.
  auto notices = delivered(*low);
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices.front().first,
            R"({"Error":"You have been timed out for 60 minutes and cannot send messages."})");

  EXPECT_EQ(run(*moderator, "untimeout", "low"), "Removed timeout from low");
  EXPECT_EQ(text_of("SELECT timeout_until" + where), std::nullopt);
}

TEST_F(SlashActionTest, SlowmodeStoresTheDelayAndPushesChannelLists) {
  auto keeper = member("keeper");
  const std::int64_t group_id = group("g-keeper", 5);
  ASSERT_TRUE(db::grant_group_permission(*state->db, group_id, Permission::ManageMessages, general));
  join(id_of(*keeper), group_id);
  const std::string on_general = std::to_string(general);
  EXPECT_EQ(run(*keeper, "slowmode", on_general + " +30"),
            "Set slow mode to 30 seconds on channel " + on_general);
  EXPECT_EQ(scalar_int("SELECT slow_mode_delay FROM channels WHERE id = " + on_general), 30);
  EXPECT_EQ(run(*keeper, "slowmode", on_general + " 0"), "Set slow mode to 0 seconds on channel " + on_general);
  EXPECT_EQ(scalar_int("SELECT slow_mode_delay FROM channels WHERE id = " + on_general), 0);
  // The push runs as a task of its own: give it time to reach everybody.
  bool pushed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pushed && std::chrono::steady_clock::now() < end) {
    auto& io = testing::test_io();
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(10));
    for (const auto& [json, ends] : delivered(*plain))
      pushed |= json.rfind(R"({"ChannelResponse":{"ChannelList")", 0) == 0;
  }
  EXPECT_TRUE(pushed);
}

TEST(SlashActionWords, SplittingAndNumbers) {
  EXPECT_EQ(split_action_words(" bob\u00A0spam\n links "), (std::vector<std::string>{"bob", "spam", "links"}));
  EXPECT_TRUE(split_action_words(" \u2003 ").empty());
  EXPECT_EQ(parse_action_int64("+5"), 5);
  EXPECT_EQ(parse_action_int64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_action_int64("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "+", "-", "+-5", "5x", " 5", "0x10"}) EXPECT_EQ(parse_action_int64(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_action_uint32("+4294967295"), 4294967295u);
  for (const char* bad : {"-1", "4294967296", "1.5", ""}) EXPECT_EQ(parse_action_uint32(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qm::handlers
