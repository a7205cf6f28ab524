// The state a session starts from, built against a real seeded store.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>

#include "db/channels.hpp"
#include "db/run.hpp"
#include "db/users.hpp"
#include "metrics/metrics_collector.hpp"
#include "qm-server/tests/support/community_fixture.hpp"
#include "qm-server/tests/support/session_ready_wire.hpp"
#include "session/session_ready.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::session {
namespace {

namespace asio = boost::asio;
using testing::CommunityTest;
using Ready = ServerMessage::SessionReady;

// Test fixture over the seeded community store. ready_for drives the same steps a log-in takes,
// and the helpers below it read the resulting SessionReady back from its wire text.
class SessionReadyTest : public CommunityTest {
 protected:
  // What the session does at log-in: marks the user online, reads the
  // user's channel list and builds the message from it. The message is
  // read back from the text that goes on the wire, which must be exactly
  // the codec's own encoding of what it reads back as.
  Ready ready_for(std::int64_t user_id) {
    // Left empty if the coroutine never assigns it, and wire_message then throws instead of
    // reading nothing.
    ws::OutgoingMessage built;
    test::ThreadedContext ctx;
    // The state, the id and the output are passed as parameters rather than captured. A coroutine
    // frame keeps its parameters, while the temporary lambda holding any captures is gone once
    // spawn returns. `out` is a reference, so `built` must outlive ctx.run().
    ctx.spawn([](std::shared_ptr<AppState> s, std::int64_t id, ws::OutgoingMessage& out) -> asio::awaitable<void> {
      // Marking the user online comes first, so the caller appears online in its own social_users
      // entry, as the member test expects.
      co_await s->metrics->mark_user_online(id);
      auto read = [id](db::Database& d) { return db::get_channels(d, id); };
      auto channels = co_await db::run(s->db, std::move(read));
      // A failed channel read becomes an exception, which ThreadedContext::run rethrows, so the
      // test stops with the store's own error text.
      if (!channels) throw std::runtime_error(channels.error().display());
      out = co_await send_initial_state(std::move(*channels), *s, id);
    }(state, user_id, built));
    // Blocks until the coroutine has finished on all worker threads; only after this is `built`
    // filled in.
    ctx.run();
    return wire_message(built);
  }

  // Decodes the encoded text with read_session_ready, so every expectation checks what a client
  // would actually receive, not the in-memory struct.
  static Ready wire_message(const ws::OutgoingMessage& built) {
    if (!built) throw std::runtime_error("no SessionReady");
    return qm::testing::read_session_ready(*built);
  }

  // Linear search by id; gives null when the user is not listed, so callers assert before
  // dereferencing.
  static const UserListEntry* find_user(const Ready& ready, std::int64_t id) {
    for (const auto& entry : ready.social_users)
      if (entry.id == id) return &entry;
    return nullptr;
  }
};

TEST_F(SessionReadyTest, AdministratorSeesEverythingWithServerWideRights) {
  // Gives the administrator avatar and colour values, so the current_user_* fields can be told
  // apart from unset.
  run("UPDATE users SET avatar_url = '/api/user/avatar/2', avatar_color = '#112233', accent_color = '#445566' "
      "WHERE id = ?",
      admin);
  const Ready ready = ready_for(admin);

  // The private channel appears without any grant. The order general, lounge, secret follows
  // creation, because make_channel sets each position to the number of channels already stored (0,
  // 1, 2).
  EXPECT_EQ(ids(ready.channels), (std::vector<std::int64_t>{general, lounge, secret}));
  // The administrator flag gives twelve fixed server-wide entries.
  const std::vector<std::string> expected = {"view_channel", "send_message", "manage_channels", "manage_users",
                                             "manage_permissions", "admin_access", "join_voice", "speak_voice",
                                             "drive_read", "drive_write", "drive_manage", "prune_attachments"};
  // The size check comes first so the indexed loop stays in range; the loop then pins both names
  // and order.
  ASSERT_EQ(ready.user_permissions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ready.user_permissions[i].first, expected[i]);
    // No channel means the right holds server-wide.
    EXPECT_EQ(ready.user_permissions[i].second, std::nullopt);
  }
  // Only text channels, at level 0 without a stored level.
  EXPECT_EQ(ready.channel_notification_levels,
            (std::vector<NotificationLevel>{{general, 0}, {secret, 0}}));
  EXPECT_EQ(ready.current_user_avatar_url, "/api/user/avatar/2");
  EXPECT_EQ(ready.current_user_avatar_color, "#112233");
  EXPECT_EQ(ready.current_user_accent_color, "#445566");
  EXPECT_EQ(ready.voice_port, 0);  // the server runs without relays here
  EXPECT_EQ(ready.video_port, 0);
}

TEST_F(SessionReadyTest, CarriesTheConfiguredVoicePort) {
  asio::io_context io;
  // A VoiceServer on a socket that is never opened, created with port 4077; the message only
  // reports that number.
  state->voice_server = std::make_shared<voice::VoiceServer>(asio::ip::udp::socket(io), 4077);
  const Ready ready = ready_for(member);
  state->voice_server.reset();  // its socket belongs to `io`
  EXPECT_EQ(ready.voice_port, 4077);
}

TEST_F(SessionReadyTest, MemberSeesWhatTheMemberMayViewAndTheirOwnSocialState) {
  // A direct message from the administrator, unread; one the member sent to
  // the insider; a stored level; an ignored user; the insider timed out.
  run("INSERT INTO messages (content, user_id, recipient_id, created_at) VALUES ('hi', ?, ?, "
      "'2026-01-02T00:00:00+00:00')",
      admin, member);
  // The member's own message to the insider makes the insider a direct-message partner with
  // nothing unread for the member, and the most recent one.
  run("INSERT INTO messages (content, user_id, recipient_id, created_at) VALUES ('yo', ?, ?, "
      "'2026-01-03T00:00:00+00:00')",
      member, insider);
  // Stored level 2 for general, which must replace the default 0 below.
  ASSERT_TRUE(db::set_notification_level(*state->db, member, general, 2));
  // The member ignores the owner, which should show up in ignored_users.
  run("INSERT INTO user_ignores (user_id, ignored_user_id, created_at) VALUES (?, ?, 'x')", member, owner);
  // A timeout 600 seconds ahead is still running, so it should be kept for the insider.
  run("UPDATE users SET timeout_until = ? WHERE id = ?", DateTime::now().plus_seconds(600).to_rfc3339_offset(),
      insider);
  // A timeout already past is dropped rather than sent.
  run("UPDATE users SET timeout_until = '2020-01-01T00:00:00+00:00' WHERE id = ?", admin);
  // Text that does not parse as a time is dropped the same way.
  run("UPDATE users SET timeout_until = 'not a time' WHERE id = ?", owner);
  // The insider is marked online before the member logs in; this context finishes first, so the
  // online state is already in place when ready_for runs.
  test::ThreadedContext ctx;
  ctx.spawn([](std::shared_ptr<AppState> s, std::int64_t id) -> asio::awaitable<void> {
    co_await s->metrics->mark_user_online(id);
  }(state, insider));
  ctx.run();

  const Ready ready = ready_for(member);

  // The private channel is left out; the voice channel is listed but has no
  // notification level.
  EXPECT_EQ(ids(ready.channels), (std::vector<std::int64_t>{general, lounge}));
  // Only general gets a level: lounge is not a text channel and secret is not visible. The 2 comes
  // from the level stored above.
  EXPECT_EQ(ready.channel_notification_levels, (std::vector<NotificationLevel>{{general, 2}}));
  std::vector<std::string> names;
  // Every right the member holds is server-wide; the test pins this exact order, which here is
  // alphabetical.
  for (const auto& [name, channel] : ready.user_permissions) {
    names.push_back(name);
    EXPECT_EQ(channel, std::nullopt);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"drive_read", "drive_write", "join_voice", "send_message",
                                             "speak_voice", "view_channel"}));

  // Everyone but the reserved user, by username; the member is online too.
  std::vector<std::int64_t> listed;
  for (const auto& entry : ready.social_users) listed.push_back(entry.id);
  // Usernames "ann", "bob", "owner" and "zed-admin" sort in this order.
  EXPECT_EQ(listed, (std::vector<std::int64_t>{member, insider, owner, admin}));
  const UserListEntry* self = find_user(ready, member);
  const UserListEntry* bob = find_user(ready, insider);
  const UserListEntry* zed = find_user(ready, admin);
  const UserListEntry* first = find_user(ready, owner);
  // Asserted before the dereferences below.
  ASSERT_TRUE(self && bob && zed && first);
  EXPECT_TRUE(self->is_online);
  EXPECT_TRUE(bob->is_online);
  EXPECT_FALSE(zed->is_online);
  // The administrator's message to the member is unread, giving 1; the insider sent nothing to the
  // member, giving 0.
  EXPECT_EQ(zed->unread_count, 1);
  EXPECT_EQ(bob->unread_count, 0);
  EXPECT_TRUE(bob->timeout_until.has_value());
  EXPECT_EQ(zed->timeout_until, std::nullopt);    // in the past
  EXPECT_EQ(first->timeout_until, std::nullopt);  // not a time
  // Other users' entries carry no permissions here.
  EXPECT_TRUE(bob->permissions.empty());
  ASSERT_EQ(bob->groups.size(), 2u);  // highest position first
  EXPECT_EQ(bob->groups[0].name, "Default");
  EXPECT_EQ(bob->groups[1].name, "insiders");
  // Group entries in the user list leave description and member count unset.
  EXPECT_EQ(bob->groups[0].description, std::nullopt);
  EXPECT_EQ(bob->groups[0].member_count, std::nullopt);

  // Latest activity first, a partner with nothing unread at 0.
  EXPECT_EQ(ready.recent_dms, (std::vector<UnreadCount>{{insider, 0}, {admin, 1}}));
  EXPECT_EQ(ready.ignored_users, (std::vector<std::int64_t>{owner}));
  EXPECT_EQ(ready.current_user_avatar_url, std::nullopt);
  EXPECT_EQ(ready.current_user_avatar_color, std::nullopt);

  // Each key is searched for from the previous match onward, so this fails if the keys are
  // serialised in any other order.
  const std::string json = server_message_to_json(ServerMessage(ready));
  std::size_t at = 0;
  for (const char* key : {"\"channels\"", "\"user_permissions\"", "\"social_users\"", "\"recent_dms\"",
                          "\"ignored_users\"", "\"channel_notification_levels\"", "\"current_user_avatar_url\"",
                          "\"current_user_avatar_color\"", "\"current_user_accent_color\"", "\"slash_commands\"",
                          "\"voice_port\"", "\"video_port\""}) {
    std::size_t found = json.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // rfind at position 0 is a prefix test: the message is tagged SessionReady and channels is its
  // first field.
  EXPECT_EQ(json.rfind("{\"SessionReady\":{\"channels\":[", 0), 0u);
}

TEST_F(SessionReadyTest, InsiderSeesThePrivateChannelGrantedToThem) {
  // Grants the insiders group manage_messages on the private channel only.
  run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
      "SELECT g.id, p.id, ?, 'x' FROM user_groups g, permissions p "
      "WHERE g.name = 'insiders' AND p.name = 'manage_messages'",
      secret);
  const Ready ready = ready_for(insider);
  // Secret is now visible through the fixture's view_channel grant on it.
  EXPECT_EQ(ids(ready.channels), (std::vector<std::int64_t>{general, lounge, secret}));
  EXPECT_EQ(ready.channel_notification_levels, (std::vector<NotificationLevel>{{general, 0}, {secret, 0}}));
  // The channel grant of a right already held server-wide is not listed;
  // a channel-only grant is, with its channel.
  EXPECT_EQ(std::count(ready.user_permissions.begin(), ready.user_permissions.end(),
                       PermissionGrant{"view_channel", std::nullopt}),
            1);
  // The fixture's secret-only view_channel grant is folded into the server-wide right.
  EXPECT_EQ(std::count(ready.user_permissions.begin(), ready.user_permissions.end(),
                       PermissionGrant{"view_channel", secret}),
            0);
  // manage_messages exists only on secret, so it is listed with that channel.
  EXPECT_EQ(std::count(ready.user_permissions.begin(), ready.user_permissions.end(),
                       PermissionGrant{"manage_messages", secret}),
            1);
}

TEST_F(SessionReadyTest, AFailingStoreStillGivesACompleteMessage) {
  // Channels built by hand with ids 7 and 8, which do not exist in the store.
  Channel text;
  text.id = 7;
  text.is_text = true;
  Channel voice;
  voice.id = 8;
  voice.is_voice = true;
  // With the database closed, every read inside send_initial_state fails.
  state->db->close();
  ws::OutgoingMessage built;
  test::ThreadedContext ctx;
  // The channel list is handed in directly, so nothing here depends on the store; user id 3 is
  // passed as is.
  ctx.spawn([](std::shared_ptr<AppState> s, std::vector<Channel> channels, ws::OutgoingMessage& out)
                -> asio::awaitable<void> { out = co_await send_initial_state(std::move(channels), *s, 3); }(
                    state, {text, voice}, built));
  ctx.run();
  const Ready ready = wire_message(built);
  // The given channels pass through unchanged.
  EXPECT_EQ(ready.channels, (std::vector<Channel>{text, voice}));
  // The notification level is derived without the store: text channel 7 defaults to 0, and voice
  // channel 8 gets none.
  EXPECT_EQ(ready.channel_notification_levels, (std::vector<NotificationLevel>{{7, 0}}));
  // Each part that needs a store read comes back empty or unset rather than failing the whole
  // message.
  EXPECT_TRUE(ready.user_permissions.empty());
  EXPECT_TRUE(ready.social_users.empty());
  EXPECT_TRUE(ready.recent_dms.empty());
  EXPECT_TRUE(ready.slash_commands.empty());
  EXPECT_EQ(ready.current_user_avatar_url, std::nullopt);
  EXPECT_EQ(ready.current_user_accent_color, std::nullopt);
}

// A token log-in is answered from the kept user list while the store's
// list is unchanged: the store's own answer, and none once a write reached
// the list's tables (a ban, a revoked token, a rename, a ban that ended, a
// deleted account) until the list is read again.
TEST_F(SessionReadyTest, KeptTokenAccountsAnswerAsTheStoreUntilTheUserListChanges) {
  // Both references go to the state shared by every call below.
  UserListText& list = *state->user_list_text;
  db::Database& d = *state->db;
  const DateTime now = DateTime::now();
  // Before any current() call there is no kept list to answer from.
  EXPECT_FALSE(list.kept_token_account(d, member, now)) << "no list kept yet";
  // Refreshes the list with current(), then compares the kept answer for `id` with
  // get_token_account read straight from the store.
  const auto kept_as_stored = [&](std::int64_t id) {
    ASSERT_TRUE(list.current(d));
    auto kept = list.kept_token_account(d, id, now);
    auto stored = db::get_token_account(d, id);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->user);
    // The store has no such account, so the kept list must not answer either.
    if (!*stored->user) {
      EXPECT_FALSE(kept) << "an account the store does not have is left to the store";
      return;
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token_version, stored->token_version);
    EXPECT_EQ(kept->banned, stored->banned);
    ASSERT_TRUE(kept->user && *kept->user);
    EXPECT_EQ(**kept->user, **stored->user);
  };
  kept_as_stored(member);
  kept_as_stored(admin);
  struct Write {
    const char* sql;
    std::int64_t user;
  };
  // Order matters here. The first ban is lifted by the past-dated one. The insider is banned,
  // loses their memberships and is finally deleted, so the last check takes the missing-account
  // branch.
  const Write writes[] = {
      {"UPDATE users SET banned_until = 'permanent' WHERE id = ?", member},
      {"UPDATE users SET token_version = token_version + 1 WHERE id = ?", member},
      {"UPDATE users SET display_name = 'Renamed', avatar_url = '/a.png' WHERE id = ?", member},
      {"UPDATE users SET banned_until = '2000-01-01T00:00:00Z' WHERE id = ?", member},
      {"UPDATE users SET banned_until = '2999-01-01T00:00:00Z' WHERE id = ?", insider},
      {"DELETE FROM group_memberships WHERE user_id = ?", insider},
      {"DELETE FROM users WHERE id = ?", insider},
  };
  // Per write: rebuild the list and confirm it answers; then make the write. After that neither
  // the written user nor the untouched administrator is answered, and a fresh list matches the
  // store again.
  for (const Write& write : writes) {
    ASSERT_TRUE(list.current(d));
    ASSERT_TRUE(list.kept_token_account(d, write.user, now)) << write.sql;
    run(write.sql, write.user);
    EXPECT_FALSE(list.kept_token_account(d, write.user, now)) << write.sql;
    EXPECT_FALSE(list.kept_token_account(d, admin, now)) << "the whole list goes: " << write.sql;
    kept_as_stored(write.user);
  }
}

#if __has_include("db/webhooks.hpp")
// Webhook addresses are the integrations' own endpoints: only those who
// manage webhooks receive them; everyone receives the commands.
TEST_F(SessionReadyTest, SlashCommandWebhookAddressesOnlyForThoseWhoManageWebhooks) {
  // Three commands. 'Webhook' and 'Action' give those types, but lowercase 'action' is not
  // recognised and falls back to Text.
  run("INSERT INTO slash_commands (name, description, command_type, response, webhook_url, created_at) VALUES "
      "('deploy', 'd', 'Webhook', '', 'https://hooks.example/secret-path', '2020-01-01T00:00:00+00:00'), "
      "('kick', 'k', 'action', 'r', NULL, '2020-01-01T00:00:00+00:00'), "
      "('Ban', 'b', 'Action', 'r', NULL, '2020-01-01T00:00:00+00:00')");
  run("INSERT INTO user_groups (name, position, created_at) VALUES ('integrators', 3, 'x')");
  run("INSERT INTO group_memberships (user_id, group_id, added_at) "
      "SELECT ?, id, 'x' FROM user_groups WHERE name = 'integrators'",
      insider);
  // A NULL channel makes manage_webhooks a server-wide grant for the integrators.
  run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
      "SELECT g.id, p.id, NULL, 'x' FROM user_groups g, permissions p "
      "WHERE g.name = 'integrators' AND p.name = 'manage_webhooks'");

  struct Case {
    std::int64_t user;
    bool sees_address;
  };
  // The administrator qualifies through the admin flag, the insider through the integrators group,
  // and the member through neither.
  for (const Case& c : {Case{admin, true}, Case{insider, true}, Case{member, false}}) {
    const Ready ready = ready_for(c.user);
    ASSERT_EQ(ready.slash_commands.size(), 3u);
    // "Ban" comes before "deploy" and "kick" because uppercase letters sort before lowercase in
    // byte order.
    EXPECT_EQ(ready.slash_commands[0].name, "Ban");  // byte order
    EXPECT_EQ(ready.slash_commands[0].command_type, SlashCommandType::Action);
    EXPECT_EQ(ready.slash_commands[2].command_type, SlashCommandType::Text);  // "action": case matters
    EXPECT_EQ(ready.slash_commands[1].command_type, SlashCommandType::Webhook);
    // The webhook address is sent only to those who qualify; everyone else gets the command
    // without it.
    EXPECT_EQ(ready.slash_commands[1].webhook_url,
              c.sees_address ? std::optional<std::string>("https://hooks.example/secret-path") : std::nullopt)
        << "user " << c.user;
  }

  // The administration gate manages slash commands too: manage_permissions
  // shows the addresses.
  run("INSERT INTO user_groups (name, position, created_at) VALUES ('keepers', 2, 'x')");
  run("INSERT INTO group_memberships (user_id, group_id, added_at) "
      "SELECT ?, id, 'x' FROM user_groups WHERE name = 'keepers'",
      member);
  run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
      "SELECT g.id, p.id, NULL, 'x' FROM user_groups g, permissions p "
      "WHERE g.name = 'keepers' AND p.name = 'manage_permissions'");
  // Drops the member's cached permissions, so the next log-in reads them afresh, with the new
  // manage_permissions grant, instead of reusing results from the loop above.
  db::invalidate_permission_cache(*state->db, member);
  EXPECT_EQ(ready_for(member).slash_commands[1].webhook_url,
            std::optional<std::string>("https://hooks.example/secret-path"));
}
#endif

}  // namespace
}  // namespace qm::session
