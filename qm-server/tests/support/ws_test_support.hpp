/*
 * A fixture that opens a real database file in a temp folder and builds an `AppState` on it for
 * each test. `add_user` inserts a user row and reads back its id, and `exec` runs raw SQL, each on
 * a connection taken from the store.
 */
#pragma once

// A real store in a temp folder and the shared state around it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/database.hpp"
#include "qm-server/tests/support/db_test_support.hpp"
#include "qm-server/tests/support/coro_test_support.hpp"
#include "session/app_state.hpp"

namespace qm::session::testing {

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_database(dir.file("quillmesh.db"), dir.file("drive"), 0);
    ASSERT_TRUE(opened) << opened.error().display();
    auto made = create_app_state(*opened, nullptr, nullptr, "test-secret", std::nullopt, std::nullopt, false);
    ASSERT_TRUE(made.ok()) << made.error().display();
    state = std::make_shared<AppState>(std::move(made).value());
  }
  void TearDown() override {
    // `state` is unset if `SetUp` failed before creating it, hence the check.
    if (state && state->db) state->db->close();
  }

  // A user row; returns its id.
  std::int64_t add_user(const std::string& name, std::optional<std::string> display_name = std::nullopt) {
    auto connection = state->db->acquire();
    EXPECT_TRUE(connection);
    auto done = (*connection)->execute(
        "INSERT INTO users (username, display_name, password_hash, created_at, last_seen) "
        "VALUES (?, ?, 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        name, display_name);
    EXPECT_TRUE(done);
    auto stmt = (*connection)->prepare("SELECT id FROM users WHERE username = ?");
    stmt->bind(name);
    auto id = stmt->fetch_optional([](const db::Statement& r) { return r.get_int64(0); });
    // Returns -1 when the query fails or finds no row.
    return id && *id ? **id : -1;
  }

  void exec(std::string_view sql) {
    auto connection = state->db->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute(sql));
  }

  // Declared before `state`, so it is destroyed after it: the store is released before the folder
  // goes.
  db::testing::TempDir dir;
  std::shared_ptr<AppState> state;
};

}  // namespace qm::session::testing
