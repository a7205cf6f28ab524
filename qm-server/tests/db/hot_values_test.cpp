// The in-memory copies of settings and slow-mode delays: their writers drop
// them, so a read after a change sees the change.

#include <gtest/gtest.h>

#include "db/channels.hpp"
#include "db/hot_values.hpp"
#include "db/moderation.hpp"
#include "db/settings.hpp"
#include "qm-server/tests/support/chat_test_support.hpp"

namespace qm::db {
namespace {

class HotValuesTest : public testing::ChatTest {};

TEST_F(HotValuesTest, SettingsFollowTheirWriter) {
  EXPECT_EQ(*get_server_setting_cached(*db, "max_message_length"), std::nullopt);
  ASSERT_TRUE(set_server_setting(*db, "max_message_length", "12"));
  EXPECT_EQ(*get_server_setting_cached(*db, "max_message_length"), "12");
  // Kept in memory: a write behind the store's back is not seen...
  exec("UPDATE server_settings SET value = '99' WHERE key = 'max_message_length'");
  EXPECT_EQ(*get_server_setting_cached(*db, "max_message_length"), "12");
  // ...until the writer is used again.
  ASSERT_TRUE(set_server_setting(*db, "max_message_length", "13"));
  EXPECT_EQ(*get_server_setting_cached(*db, "max_message_length"), "13");
}

TEST_F(HotValuesTest, SlowModeDelaysFollowTheirWritersAndUnknownChannelsAreNotKept) {
  const std::int64_t channel = add_channel("general");
  EXPECT_EQ(*get_slow_mode_cached(*db, channel), 0u);
  ASSERT_TRUE(set_slow_mode(*db, channel, 30));
  EXPECT_EQ(*get_slow_mode_cached(*db, channel), 30u);
  EXPECT_EQ(*get_longest_slow_mode(*db), 30u);
  ASSERT_TRUE(delete_channel(*db, channel));
  EXPECT_EQ(*get_slow_mode_cached(*db, channel), 0u);
  EXPECT_EQ(*get_longest_slow_mode(*db), 0u);

  // A channel made later under an id asked for before it existed.
  EXPECT_EQ(*get_slow_mode_cached(*db, 777), 0u);
  exec("INSERT INTO channels (id, name, created_by, slow_mode_delay, position, created_at) "
       "VALUES (777, 'late', 1, 5, 0, '2025-01-01T00:00:00+00:00')");
  EXPECT_EQ(*get_slow_mode_cached(*db, 777), 5u);
}

}  // namespace
}  // namespace qm::db
