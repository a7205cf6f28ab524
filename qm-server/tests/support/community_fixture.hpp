#pragma once

// A seeded store with a small community: the owner (id 1), an administrator,
// a member of the Default group and an insider who may also view the private
// channel; a public text channel, a voice-only channel and a private one.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/channels.hpp"
#include "db/groups.hpp"
#include "db/seed.hpp"
#include "session/registry.hpp"
#include "qm-server/tests/support/ws_test_support.hpp"

namespace qm::session::testing {

// One session as the registry sees it, with the receiving end of its queue.
struct QueuedSession {
  explicit QueuedSession(std::uint64_t id)
      : queue(ws::make_message_queue()), handle{id, queue.first, nullptr} {}
  std::vector<ws::OutgoingMessage> drain() {
    std::vector<ws::OutgoingMessage> out;
    while (auto item = queue.second.try_receive()) out.push_back(std::move(*item));
    return out;
  }
  std::pair<ws::MessageSender, ws::MessageReceiver> queue;
  SessionHandle handle;
};

class CommunityTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(db::seed_defaults(*state->db));
    owner = add_user("owner");
    admin = add_user("zed-admin", "Zed");
    member = add_user("ann");
    insider = add_user("bob");
    ASSERT_EQ(owner, 1);
    run("UPDATE users SET is_admin = 1 WHERE id = ?", admin);
    ASSERT_TRUE(db::add_user_to_default_group(*state->db, member));
    ASSERT_TRUE(db::add_user_to_default_group(*state->db, insider));

    general = make_channel("general", true, false, false);
    lounge = make_channel("lounge", false, true, false);
    secret = make_channel("secret", true, true, true);
    run("INSERT INTO user_groups (name, position, created_at) VALUES ('insiders', 5, 'x')");
    run("INSERT INTO group_memberships (user_id, group_id, added_at) "
        "SELECT ?, id, 'x' FROM user_groups WHERE name = 'insiders'",
        insider);
    run("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
        "SELECT g.id, p.id, ?, 'x' FROM user_groups g, permissions p "
        "WHERE g.name = 'insiders' AND p.name = 'view_channel'",
        secret);
  }

  // Without the grants that channel creation hands out: the fixture's grants
  // are the only ones.
  std::int64_t make_channel(const std::string& name, bool is_text, bool is_voice, bool is_private) {
    run("INSERT INTO channels (name, created_by, is_text, is_voice, is_private, position, created_at) "
        "VALUES (?, ?, ?, ?, ?, (SELECT COUNT(*) FROM channels), 'x')",
        name, owner, is_text, is_voice, is_private);
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare("SELECT id FROM channels WHERE name = ?");
    stmt->bind(name);
    auto id = stmt->fetch_optional([](const db::Statement& r) { return r.get_int64(0); });
    EXPECT_TRUE(id && *id);
    if (!id || !*id) return -1;
    if (is_private) state->db->private_channels().insert(**id);
    return **id;
  }

  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto connection = state->db->acquire();
    ASSERT_TRUE(connection);
    auto done = (*connection)->execute(sql, args...);
    ASSERT_TRUE(done) << done.error().display();
  }

  static std::vector<std::int64_t> ids(const std::vector<Channel>& channels) {
    std::vector<std::int64_t> out;
    for (const Channel& channel : channels) out.push_back(channel.id);
    return out;
  }

  std::int64_t owner = 0, admin = 0, member = 0, insider = 0;
  std::int64_t general = 0, lounge = 0, secret = 0;
};

}  // namespace qm::session::testing
