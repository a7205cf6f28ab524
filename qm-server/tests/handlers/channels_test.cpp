// The channel, history and preference requests through the real dispatch,
// with a real store: the management gate, what each request answers or
// publishes, paging, read marks, and what a deleted channel leaves behind.

#include <gtest/gtest.h>

#include "db/permissions.hpp"
#include "channel_json.hpp"
#include "handlers_test_support.hpp"
#include "qm-server/tests/support/community_fixture.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

using namespace testing::channel_json;
using testing::run_to_end;
using testing::TestSession;

// Returns a pointer into `message`, so it stays valid only while that message lives; any other
// kind of ServerMessage gives null.
const ChannelResponse* channel_response(const ServerMessage& message) {
  const auto* response = std::get_if<ServerMessage::ChannelResponse>(&message.value);
  return response ? &response->value : nullptr;
}
// Unwraps two levels, the ServerMessage and then the ChannelResponse; a mismatch at either level
// gives null.
template <class Variant>
const Variant* as(const ServerMessage& message) {
  const auto* response = channel_response(message);
  return response ? std::get_if<Variant>(&response->value) : nullptr;
}
// Only a reply list of exactly one Error counts. No reply, several replies, or one non-error reply
// all give nullopt, so comparing with an expected text also fails on stray extra replies.
std::optional<std::string> channel_error(const std::vector<ServerMessage>& replies) {
  if (replies.size() != 1) return std::nullopt;
  const auto* error = as<ChannelResponse::Error>(replies[0]);
  return error ? std::optional<std::string>(error->value) : std::nullopt;
}
// Flattens each PermissionResponse kind into a comparable string: "Success", the error text,
// "level N", or "ignored" followed by the ids; ignoring users 7 and 9 gives "ignored 7 9". Other
// messages give nullopt.
std::optional<std::string> permission_text(const ServerMessage& message) {
  const auto* response = std::get_if<ServerMessage::PermissionResponse>(&message.value);
  if (response == nullptr) return std::nullopt;
  if (std::holds_alternative<PermissionResponse::Success>(response->value.value)) return "Success";
  if (const auto* error = std::get_if<PermissionResponse::Error>(&response->value.value)) return error->value;
  if (const auto* level = std::get_if<PermissionResponse::ChannelNotificationLevel>(&response->value.value))
    return "level " + std::to_string(level->value);
  if (const auto* ignored = std::get_if<PermissionResponse::IgnoredUsers>(&response->value.value)) {
    std::string text = "ignored";
    for (std::int64_t id : ignored->value) text += " " + std::to_string(id);
    return text;
  }
  return std::nullopt;
}

// Adds a subscription to the server-wide broadcast and small store helpers to the community
// fixture, whose users and channels (member, insider, admin, owner; general, lounge, secret) the
// tests use.
class ChannelRequests : public session::testing::CommunityTest {
 protected:
  void SetUp() override {
    CommunityTest::SetUp();
    // Subscribing before any request is sent makes every later publication available to
    // publications().
    published.emplace(state->broadcast_tx->subscribe());
  }

  // A session logged in as the user (the log-in itself is tested elsewhere).
  std::unique_ptr<TestSession> session_of(std::int64_t user_id, std::optional<std::string> display_name = "Someone") {
    // The session skips the log-in exchange; setting current_user directly is what makes the
    // handlers treat it as logged in.
    auto session = std::make_unique<TestSession>(*state);
    UserInfo user;
    user.id = user_id;
    user.username = "user" + std::to_string(user_id);
    user.display_name = std::move(display_name);
    session->context.current_user = user;
    return session;
  }

  std::vector<ServerMessage> send(TestSession& session, const std::string& text) {
    // The handler is run to its end first, so every reply it queues is present when take()
    // collects them.
    run_to_end(handle_client_text(session.context, text));
    return session.take();
  }

  // What went out on the server-wide broadcast since the last call.
  std::vector<ServerMessage> publications() {
    std::vector<ServerMessage> out;
    for (;;) {
      // try_receive does not wait: the loop stops at the first item that is not a message, for
      // example when nothing is left.
      auto item = published->try_receive();
      if (item.status != runtime::BroadcastStatus::Message) return out;
      out.push_back(item.message->message());
    }
  }

  // Binds exactly one parameter, so queries that need none use "? > 0" with a positive id just to
  // consume it. The result is the first column of the first row.
  std::int64_t count(const std::string& sql, std::int64_t id) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    stmt->bind(id);
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_int64(0); });
    // Gives -1 when the query fails, returns no row, or returns NULL, such as MAX over no rows.
    return row && *row ? **row : -1;
  }

  std::int64_t add_message(std::int64_t user, std::optional<std::int64_t> channel,
                           std::optional<std::int64_t> recipient, int second) {
    // The timestamps are a fixed base plus `second`, so messages added with rising seconds also
    // sort in time order.
    run("INSERT INTO messages (content, user_id, channel_id, recipient_id, created_at) VALUES ('m', ?, ?, ?, ?)",
        user, channel, recipient, DateTime::from_unix(1'735'689'600 + second).to_rfc3339_offset());
    // Takes the largest id of that author as the new row, which relies on ids growing with each
    // insert.
    return count("SELECT MAX(id) FROM messages WHERE user_id = ?", user);
  }

  // A group of its own for `user`, holding `permission` server-wide or on one
  // channel.
  void grant_alone(std::int64_t user, db::Permission permission, std::optional<std::int64_t> channel) {
    // The group name comes from the user id, so every user granted this way gets a group of its
    // own.
    const std::string group = "g" + std::to_string(user);
    run("INSERT INTO user_groups (name, position, created_at) VALUES (?, 1, 'x')", group);
    run("INSERT INTO group_memberships (user_id, group_id, added_at) SELECT ?, id, 'x' FROM user_groups WHERE name = ?",
        user, group);
    // A NULL channel_id makes the grant server-wide; a channel id limits it to that channel.
    run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
        "SELECT g.id, p.id, ?, 'x' FROM user_groups g, permissions p WHERE g.name = ? AND p.name = ?",
        channel, group, db::permission_name(permission));
    // Without this, a permission cached earlier could hide the new grant from the next request.
    db::invalidate_permission_cache(*state->db, user);
  }

  // Held in an optional because the receiver can only be made in SetUp, once the state exists.
  std::optional<session::ServerBroadcastReceiver> published;
};

// Every managing request must fail for a plain member and for a ManageChannels grant on a single
// channel. It must pass for the server-wide grant, for AdminAccess, and for the admin and owner. A
// pass means no reply and exactly one publication, even when deleting the unknown id 9999.
TEST_F(ChannelRequests, OnlyAServerWideRightPassesTheManagementGate) {
  const std::int64_t channel_manager = add_user("carl"), one_channel = add_user("dora"), admin_access = add_user("eve");
  grant_alone(channel_manager, db::Permission::ManageChannels, std::nullopt);
  grant_alone(one_channel, db::Permission::ManageChannels, general);
  grant_alone(admin_access, db::Permission::AdminAccess, std::nullopt);
  struct Case {
    std::int64_t user;
    bool passes;
  };
  const Case cases[] = {{member, false}, {one_channel, false}, {channel_manager, true},
                        {admin_access, true}, {admin, true}, {owner, true}};
  for (const Case& c : cases) {
    auto session = session_of(c.user);
    // Each user creates a distinct room, so the check at the end shows whether that user's own
    // creation was stored.
    const std::string name = "room" + std::to_string(c.user);
    const std::string requests[] = {create_json(name, false), update_json(lounge, "lounge"), move_json(lounge, true),
                                    delete_json(9999)};
    for (const std::string& request : requests) {
      auto replies = send(*session, request);
      auto announced = publications();
      if (c.passes) {
        EXPECT_TRUE(replies.empty()) << c.user << " " << request;
        EXPECT_EQ(announced.size(), 1u) << c.user << " " << request;
      } else {
        EXPECT_EQ(channel_error(replies), "Permission denied") << c.user << " " << request;
        EXPECT_TRUE(announced.empty()) << c.user << " " << request;
      }
    }
    // The `||` joins 'room' with the bound id, matching the name built above; for example, user 4
    // gives 'room4'.
    EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE name = 'room' || ?", c.user), c.passes ? 1 : 0);
  }
}

TEST_F(ChannelRequests, CreationIsAnnouncedToEveryoneAndRefusalsAreAnsweredAlone) {
  auto session = session_of(admin, "Zed");
  EXPECT_TRUE(send(*session, create_json("news", true)).empty());
  auto announced = publications();
  ASSERT_EQ(announced.size(), 1u);
  const auto* created = as<ChannelResponse::ChannelCreated>(announced[0]);
  ASSERT_NE(created, nullptr);
  Channel expected;
  // The `? > 0` bound to 1 exists only to use up count's parameter.
  expected.id = count("SELECT id FROM channels WHERE name = 'news' AND ? > 0", 1);
  expected.name = "news";
  expected.description = "about it";
  expected.created_by = admin;
  expected.is_text = true;
  expected.is_private = true;
  expected.slow_mode_delay = 0;
  expected.position = 3;
  EXPECT_EQ(created->value, expected);
  // A private channel must also enter the in-memory set of private channels, not only the store.
  EXPECT_TRUE(state->db->private_channels().contains(expected.id));

  // A second channel with the same name breaks a UNIQUE constraint. Only the requester gets the
  // database error; nothing is published, and the first row stays the only one.
  auto duplicate = send(*session, create_json("news", false));
  auto text = channel_error(duplicate);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("Database error: ", 0), 0u) << *text;
  EXPECT_NE(text->find("UNIQUE"), std::string::npos) << *text;
  EXPECT_TRUE(publications().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels WHERE name = 'news' AND ? > 0", 1), 1);
}

TEST_F(ChannelRequests, UpdatesAreAnnouncedAndTheirFailuresAnswered) {
  auto session = session_of(admin);
  EXPECT_TRUE(send(*session, update_json(lounge, "hall")).empty());
  auto announced = publications();
  ASSERT_EQ(announced.size(), 1u);
  const auto* updated = as<ChannelResponse::ChannelUpdated>(announced[0]);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->value.id, lounge);
  EXPECT_EQ(updated->value.name, "hall");
  // The announcement goes to every session, so it carries no unread count.
  EXPECT_FALSE(updated->value.unread_count);

  // A name clash gets its own error text, while an unknown id only surfaces as a database error.
  EXPECT_EQ(channel_error(send(*session, update_json(lounge, "general"))), "Error: Channel name already exists");
  auto unknown = channel_error(send(*session, update_json(9999, "nowhere")));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->rfind("Database error: ", 0), 0u) << *unknown;
  EXPECT_TRUE(publications().empty());
}

TEST_F(ChannelRequests, MovesRenumberAndPublishTheWholeList) {
  // The sparse positions 0, 5 and 9 show that moves work by list index, not by position
  // arithmetic.
  run("UPDATE channels SET position = 0 WHERE id = ?", general);
  run("UPDATE channels SET position = 5 WHERE id = ?", lounge);
  run("UPDATE channels SET position = 9 WHERE id = ?", secret);
  auto session = session_of(admin);
  struct Case {
    std::int64_t channel;
    bool up;
    std::vector<std::int64_t> order;
  };
  // The cases run in order on shared state. After general moves down, the order is lounge,
  // general, secret. Secret then moves up past general, giving lounge, secret, general.
  const Case cases[] = {
      {general, true, {general, lounge, secret}},   // first up: nothing moves
      {secret, false, {general, lounge, secret}},   // last down: nothing moves
      {9999, true, {general, lounge, secret}},      // unknown: nothing moves
      {general, false, {lounge, general, secret}},  // index 0 down swaps with 1
      {secret, true, {lounge, secret, general}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(send(*session, move_json(c.channel, c.up)).empty());
    auto announced = publications();
    // Every move request publishes one full list, even when nothing moved or the id is unknown.
    ASSERT_EQ(announced.size(), 1u);
    const auto* list = as<ChannelResponse::ChannelList>(announced[0]);
    ASSERT_NE(list, nullptr);
    // Private channels included: each session cuts the list itself.
    EXPECT_EQ(ids(list->value), c.order) << c.channel << " " << c.up;
    for (const Channel& channel : list->value) EXPECT_EQ(channel.unread_count, 0u);
  }
  // The first effective move renumbered 0, 5, 9 densely.
  auto connection = state->db->acquire();
  auto stmt = (*connection)->prepare("SELECT id, position FROM channels ORDER BY position");
  auto rows = stmt->fetch_all([](const db::Statement& r) { return std::pair{r.get_int64(0), r.get_int64(1)}; });
  ASSERT_TRUE(rows);
  // The final order is stored as dense positions 0, 1 and 2.
  EXPECT_EQ(*rows, (std::vector<std::pair<std::int64_t, std::int64_t>>{{lounge, 0}, {secret, 1}, {general, 2}}));
}

TEST_F(ChannelRequests, DeletionLeavesNothingInTheStoreOrInMemory) {
  // Rows in every table that refers to general, together with in-memory entries for general and
  // lounge, check that only general's traces go.
  const std::int64_t message = add_message(member, general, std::nullopt, 1);
  run("INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) VALUES (?, 'a', 'b', 1, 'u', 'x')",
      message);
  run("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, 'x', 'x')", message, member);
  run("INSERT INTO channel_states (user_id, channel_id, last_read_at) VALUES (?, ?, 'x')", member, general);
  run("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (?, ?, 'x')", member, general);
  run("INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) VALUES ('w', 'h', ?, ?, 'x')",
      general, admin);
  run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
      "SELECT g.id, p.id, ?, 'x' FROM user_groups g, permissions p WHERE g.name = 'insiders' AND p.name = 'send_message'",
      general);
  (void)session::get_channel_broadcast(*state, general);
  (void)session::get_channel_broadcast(*state, lounge);
  const auto now = std::chrono::steady_clock::now();
  // Slow-mode entries for two users on general and one on lounge; only the general ones must be
  // removed.
  state->slow_mode_last_sent->record({member, general}, now);
  state->slow_mode_last_sent->record({insider, general}, now);
  state->slow_mode_last_sent->record({member, lounge}, now);

  auto session = session_of(admin);
  EXPECT_TRUE(send(*session, delete_json(general)).empty());
  auto announced = publications();
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_NE(as<ChannelResponse::ChannelDeleted>(announced[0]), nullptr);
  EXPECT_EQ(as<ChannelResponse::ChannelDeleted>(announced[0])->value, general);

  // Attachments and reactions have no channel column, so all their rows are counted; with a
  // positive id, `? > 0` is always true.
  for (const char* sql : {"SELECT COUNT(*) FROM channels WHERE id = ?", "SELECT COUNT(*) FROM messages WHERE channel_id = ?",
                          "SELECT COUNT(*) FROM channel_states WHERE channel_id = ?",
                          "SELECT COUNT(*) FROM voice_sessions WHERE channel_id = ?",
                          "SELECT COUNT(*) FROM webhooks WHERE channel_id = ?",
                          "SELECT COUNT(*) FROM group_permissions WHERE channel_id = ?",
                          "SELECT COUNT(*) FROM attachments WHERE ? > 0", "SELECT COUNT(*) FROM message_reactions WHERE ? > 0"}) {
    EXPECT_EQ(count(sql, general), 0) << sql;
  }
  // The in-memory channel broadcast is dropped only for the deleted channel; lounge's stays.
  EXPECT_FALSE(state->channel_broadcasts->contains(general));
  EXPECT_TRUE(state->channel_broadcasts->contains(lounge));
  EXPECT_FALSE(state->slow_mode_last_sent->contains({member, general}));
  EXPECT_FALSE(state->slow_mode_last_sent->contains({insider, general}));
  EXPECT_TRUE(state->slow_mode_last_sent->contains({member, lounge}));

  // An id without a channel is still announced.
  EXPECT_TRUE(send(*session, delete_json(4242)).empty());
  announced = publications();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(as<ChannelResponse::ChannelDeleted>(announced[0])->value, 4242);
}

TEST_F(ChannelRequests, HistoryPagesFollowTheRuleAndTheChannel) {
  std::vector<std::int64_t> ids_in_order;
  // With 250 messages and pages of 100, the pages hold 100, 100, 50 and then 0.
  for (int i = 0; i < 250; ++i) ids_in_order.push_back(add_message(member, general, std::nullopt, i));
  auto session = session_of(member);
  std::optional<std::int64_t> before;
  std::vector<std::size_t> sizes;
  std::vector<bool> more;
  for (int round = 0; round < 4; ++round) {
    auto replies = send(*session, history_json(general, before));
    ASSERT_EQ(replies.size(), 1u);
    const auto* page = as<ChannelResponse::ChannelHistory>(replies[0]);
    ASSERT_NE(page, nullptr);
    sizes.push_back(page->messages.size());
    more.push_back(page->has_more);
    if (!page->messages.empty()) {
      // Each page is oldest first, so its last message lies just below the previous cursor. The
      // next cursor is the page's first id. With ids 1 to 250, this gives 151–250, then 51–150,
      // then 1–50.
      EXPECT_EQ(page->messages.back().id, before ? *before - 1 : ids_in_order.back());
      before = page->messages.front().id;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50, 0}));
  // has_more stays true on the 50-message page; only the empty fourth page reports false.
  EXPECT_EQ(more, (std::vector<bool>{true, true, true, false}));
  // Followed once, however many pages were read.
  EXPECT_EQ(session->links.channels.size(), 1u);
  EXPECT_TRUE(session->links.follows_channel(general));

  // A private channel the member may not view: refused, and not followed.
  EXPECT_EQ(channel_error(send(*session, history_json(secret))), "Access denied");
  EXPECT_FALSE(session->links.follows_channel(secret));
  auto insiders = session_of(insider);
  // The insider may view the secret channel, so the same request returns a page and follows it.
  auto page = send(*insiders, history_json(secret));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_NE(as<ChannelResponse::ChannelHistory>(page[0]), nullptr);
  EXPECT_TRUE(insiders->links.follows_channel(secret));
}

TEST_F(ChannelRequests, ReadMarksAndUnreadCounts) {
  for (int i = 0; i < 3; ++i) add_message(insider, general, std::nullopt, i);
  // A message in the private channel must not show up in the member's counts, since that channel
  // is not listed for them.
  add_message(insider, secret, std::nullopt, 5);
  auto session = session_of(member);
  auto unread = [&] {
    auto replies = send(*session, kGetChannels);
    std::map<std::int64_t, std::uint64_t> out;
    if (replies.size() != 1 || as<ChannelResponse::ChannelList>(replies[0]) == nullptr) return out;
    for (const Channel& channel : as<ChannelResponse::ChannelList>(replies[0])->value)
      out[channel.id] = channel.unread_count.value_or(999);
    return out;
  };
  // The private channel is not listed for the member.
  EXPECT_EQ(unread(), (std::map<std::int64_t, std::uint64_t>{{general, 3}, {lounge, 0}}));
  // Marking read sends no reply; the effect only shows in the next channel list.
  EXPECT_TRUE(send(*session, mark_read_json(general)).empty());
  EXPECT_EQ(unread(), (std::map<std::int64_t, std::uint64_t>{{general, 0}, {lounge, 0}}));
  // No answer either for a channel that does not exist.
  EXPECT_TRUE(send(*session, mark_read_json(9999)).empty());
}

TEST_F(ChannelRequests, PrivateHistoryMarksTheConversationReadAndShown) {
  // Only the two messages between member and insider belong to the conversation; the channel
  // message and the message to admin must be left out.
  const std::int64_t to_member = add_message(insider, std::nullopt, member, 1);
  const std::int64_t to_insider = add_message(member, std::nullopt, insider, 2);
  add_message(insider, general, std::nullopt, 3);
  add_message(insider, std::nullopt, admin, 4);
  // The conversation starts hidden with a placeholder read time; the request must clear hidden_at
  // and replace last_read_at.
  run("INSERT INTO dm_states (user_id, partner_id, last_read_at, hidden_at) VALUES (?, ?, 'x', 'x')", member, insider);
  auto session = session_of(member);
  auto replies = send(*session, private_history_json(insider));
  ASSERT_EQ(replies.size(), 1u);
  const auto* page = as<ChannelResponse::ChannelHistory>(replies[0]);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[0].id, to_member);
  EXPECT_EQ(page->messages[1].id, to_insider);
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_states WHERE user_id = ? AND hidden_at IS NULL AND last_read_at != 'x'",
                  member),
            1);
  // Private history links no channel, so the session follows nothing.
  EXPECT_TRUE(session->links.channels.empty());
}

TEST_F(ChannelRequests, PreferenceRequestsAndTheirTexts) {
  auto session = session_of(member);
  const std::string me = std::to_string(member), other = std::to_string(insider);
  struct Case {
    std::string request;
    std::string reply;
  };
  // The cases share state and run in order. Levels 3 and -1 are refused, and 2 is stored and read
  // back. Ignoring a user twice, unignoring a user not ignored, and unignoring oneself all answer
  // Success.
  const Case cases[] = {
      {R"({"PermissionRequest":{"GetChannelNotificationLevel":{"channel_id":)" + std::to_string(general) + "}}}",
       "level 0"},
      {R"({"PermissionRequest":{"SetChannelNotificationLevel":{"channel_id":)" + std::to_string(general) +
           R"(,"level":3}}})",
       "Invalid notification level"},
      {R"({"PermissionRequest":{"SetChannelNotificationLevel":{"channel_id":)" + std::to_string(general) +
           R"(,"level":-1}}})",
       "Invalid notification level"},
      {R"({"PermissionRequest":{"SetChannelNotificationLevel":{"channel_id":)" + std::to_string(general) +
           R"(,"level":2}}})",
       "Success"},
      {R"({"PermissionRequest":{"GetChannelNotificationLevel":{"channel_id":)" + std::to_string(general) + "}}}",
       "level 2"},
      {R"({"PermissionRequest":{"SetChannelNotificationLevel":{"channel_id":9999,"level":1}}})",
       "Database error: "},
      {R"({"PermissionRequest":"GetIgnoredUsers"})", "ignored"},
      {R"({"PermissionRequest":{"IgnoreUser":{"user_id":)" + me + "}}}", "Cannot ignore yourself"},
      {R"({"PermissionRequest":{"IgnoreUser":{"user_id":)" + other + "}}}", "Success"},
      {R"({"PermissionRequest":{"IgnoreUser":{"user_id":)" + other + "}}}", "Success"},
      {R"({"PermissionRequest":{"IgnoreUser":{"user_id":9999}}})", "Database error: "},
      {R"({"PermissionRequest":"GetIgnoredUsers"})", "ignored " + other},
      {R"({"PermissionRequest":{"UnignoreUser":{"user_id":)" + other + "}}}", "Success"},
      {R"({"PermissionRequest":{"UnignoreUser":{"user_id":)" + other + "}}}", "Success"},
      {R"({"PermissionRequest":{"UnignoreUser":{"user_id":)" + me + "}}}", "Success"},
      {R"({"PermissionRequest":"GetIgnoredUsers"})", "ignored"},
  };
  for (const Case& c : cases) {
    auto replies = send(*session, c.request);
    ASSERT_EQ(replies.size(), 1u) << c.request;
    auto text = permission_text(replies[0]);
    ASSERT_TRUE(text) << c.request;
    // Only the prefix is compared first, because database error texts carry the store's own
    // message after "Database error: ".
    EXPECT_EQ(text->substr(0, c.reply.size()), c.reply) << c.request;
    if (c.reply.rfind("Database error", 0) != 0) {
      EXPECT_EQ(*text, c.reply) << c.request;
    }
  }
  // Setting a level on a channel never read marked it read; the level stays.
  EXPECT_EQ(count("SELECT notification_level FROM channel_states WHERE user_id = ?", member), 2);
  // Preference requests answer only the requester and publish nothing.
  EXPECT_TRUE(publications().empty());
}

}  // namespace
}  // namespace qm::handlers
