#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db::testing {

// A database with a few accounts (ids 0 to 4) and helpers that write rows
// directly, with the times a test needs.
class ChatTest : public DatabaseTest {
 protected:
  static constexpr std::int64_t kAnn = 2;
  static constexpr std::int64_t kBob = 3;
  static constexpr std::int64_t kCy = 4;

  void SetUp() override {
    DatabaseTest::SetUp();
    if (!db) return;
    exec(
        "INSERT INTO users (id, username, display_name, avatar_url, avatar_color, accent_color, password_hash, "
        "created_at, last_seen) VALUES "
        "(0, 'Deleted User', NULL, NULL, NULL, NULL, 'SYSTEM_RESERVED', "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
        "(1, 'root', NULL, NULL, NULL, NULL, 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
        "(2, 'ann', 'Annie', '/a.png', '#112233', '#445566', 'x', "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
        "(3, 'bob', NULL, NULL, NULL, NULL, 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'), "
        "(4, 'cy', NULL, NULL, NULL, NULL, 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  }

  // A channel row at `position`; returns its id.
  std::int64_t add_channel(const std::string& name, std::int64_t position = 0, bool is_private = false) {
    exec(
        "INSERT INTO channels (name, created_by, is_private, position, created_at) "
        "VALUES (?, 1, ?, ?, '2025-01-01T00:00:00+00:00')",
        name, is_private, position);
    return last_id("channels");
  }

  // A message row written at `created_at`; returns its id.
  std::int64_t add_message(std::int64_t user_id, std::optional<std::int64_t> channel_id,
                           std::optional<std::int64_t> recipient_id, const std::string& created_at,
                           const std::string& content = "hi") {
    exec("INSERT INTO messages (content, user_id, channel_id, recipient_id, created_at) VALUES (?, ?, ?, ?, ?)",
         content, user_id, channel_id, recipient_id, created_at);
    return last_id("messages");
  }

  std::int64_t last_id(const std::string& table) { return count("SELECT MAX(id) FROM " + table); }

  // The first column of the first row of a query as a number (0 for NULL).
  std::int64_t count(const std::string& sql) {
    auto connection = db->acquire();
    EXPECT_TRUE(connection);
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->get_int64(0);
  }

  // The first column of the first row as text; none for NULL or no row.
  std::optional<std::string> text(const std::string& sql) {
    auto connection = db->acquire();
    EXPECT_TRUE(connection);
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) return std::nullopt;
    return stmt->get_optional_text(0);
  }
};

}  // namespace qm::db::testing
