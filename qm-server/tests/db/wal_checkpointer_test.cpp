// The background checkpointer on a real file: the log is copied and reset
// long before the writers' own automatic checkpoint would run, and
// the store closes cleanly while it works, with every committed row kept.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

template <class F>
bool within_seconds(int seconds, F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

AppResult<void> insert_setting(Database& db, const std::string& key) {
  return execute_alone(db, "INSERT INTO server_settings VALUES (?, 'v', 'now')", key);
}

std::uintmax_t wal_size(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

TEST(WalCheckpointer, ResetsTheLogBeforeTheWritersCheckpointWould) {
  TempDir dir;
  const auto path = dir.file("q.db");
  auto opened = open_database(path, dir.file("drive"), 0);
  ASSERT_TRUE(opened) << opened.error().display();
  auto& db = **opened;
  // 1200 commits write well over 1000 pages (a table page and an index page
  // each at least); a burst of 60 stays far below.
  std::uintmax_t largest = 0;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(insert_setting(db, "k" + std::to_string(burst * 60 + i)));
    }
    largest = std::max(largest, wal_size(path));
    const auto complete = db.checkpointer().complete_rounds();
    ASSERT_TRUE(within_seconds(10, [&] { return db.checkpointer().complete_rounds() > complete; }));
  }
  EXPECT_GT(db.checkpointer().rounds(), 0u);
  // A log file that never held 1000 pages: each time it was reset by the
  // next writer after the checkpointer had copied it.
  const std::uintmax_t frame = 4096 + 24;
  EXPECT_LT(largest, 32 + 1000 * frame);
  EXPECT_GT(largest, 60 * frame) << "the bursts were to write a page each at least";
  db.close();
}

TEST(WalCheckpointer, CloseWhileItWorksKeepsEveryCommittedRow) {
  TempDir dir;
  const auto path = dir.file("q.db");
  std::atomic<int> stored{0};
  {
    auto opened = open_database(path, dir.file("drive"), 0);
    ASSERT_TRUE(opened) << opened.error().display();
    auto db = *opened;
    std::thread writer([&] {
      // Until the pool is closed under it.
      for (int i = 0;; ++i) {
        if (!insert_setting(*db, "k" + std::to_string(i))) return;
        stored.fetch_add(1);
      }
    });
    const bool worked = within_seconds(20, [&] { return db->checkpointer().rounds() >= 3; });
    const auto started = std::chrono::steady_clock::now();
    db->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    writer.join();
    ASSERT_TRUE(worked);
  }
  // The last connection closed copied the rest of the log into the file.
  EXPECT_EQ(wal_size(path), 0u);
  auto reopened = open_database(path, dir.file("drive"), 0);
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto connection = (*reopened)->acquire();
  ASSERT_TRUE(connection);
  auto check = (*connection)->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  auto verdict = check->fetch_optional([](const Statement& row) { return row.get_text(0); });
  ASSERT_TRUE(verdict && *verdict);
  EXPECT_EQ(**verdict, "ok");
  auto rows = select_id(**connection, "SELECT COUNT(*) FROM server_settings WHERE key LIKE 'k%'");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, stored.load());
}

}  // namespace
}  // namespace qm::db
