/*
 * Tests media retention: parsing the retention_days setting, turning an attachment URL into a file
 * name under the upload directory, computing the cutoff date, and prune_attachments_before, which
 * deletes attachment rows older than the cutoff together with their files. The fixture gives
 * attachments a user, channel and message to belong to, and writes files into an uploads directory
 * beside the database. The last test runs media_retention_task on an io_context and checks that it
 * prunes on start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/retention.hpp"
#include "runtime/blocking_pool.hpp"
#include "db/settings.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

namespace fs = std::filesystem;

// 2025-03-31T00:00:00Z: thirty days later than the cutoff below.
const DateTime kNow = DateTime::from_unix(1'743'379'200);
constexpr const char* kCutoff = "2025-03-01T00:00:00+00:00";

TEST(RetentionRules, DaysUrlsAndCutoff) {
  // Only decimal digits, with an optional leading plus, that fit in 32 bits count; absent,
  // overflowing, spaced, negative or worded values give 0.
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> days = {
      {std::nullopt, 0}, {"0", 0}, {"30", 30}, {"+7", 7}, {"4294967295", 4294967295u},
      {"4294967296", 0}, {" 5", 0}, {"-1", 0}, {"thirty", 0}};
  for (const auto& [text, expected] : days) {
    EXPECT_EQ(parse_retention_days(text), expected) << text.value_or("<absent>");
  }

  // Only the last segment after /api/files/ or /uploads/ is taken. It is refused when empty or a
  // dot name, or when it holds a slash, backslash, colon or NUL; full URLs and ones without the
  // leading slash are refused too.
  const std::vector<std::pair<std::string, std::optional<std::string>>> urls = {
      {"/api/files/0b1c_photo.png", "0b1c_photo.png"},
      {"/uploads/thumb_x.webp", "thumb_x.webp"},
      {"/api/files/", std::nullopt},
      {"/api/files/..", std::nullopt},
      {"/api/files/.", std::nullopt},
      {"/api/files/../quillmesh.db", std::nullopt},
      {"/api/files/sub/x", std::nullopt},
      {"/api/files/..\\x", std::nullopt},
      {"/api/files/C:x", std::nullopt},
      {std::string("/api/files/a\0b", 14), std::nullopt},
      {"https://example.com/api/files/x", std::nullopt},
      {"api/files/x", std::nullopt},
  };
  for (const auto& [url, expected] : urls) EXPECT_EQ(stored_file_name(url), expected) << url;

  // Thirty days back from kNow is kCutoff; the largest day count stops at the start of year 0000
  // instead of going further back.
  EXPECT_EQ(retention_cutoff(kNow, 30), kCutoff);
  EXPECT_EQ(retention_cutoff(kNow, 4294967295u), "0000-01-01T00:00:00+00:00");
}

class RetentionTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Uploads live in a subdirectory of the test directory, so a file one level up stands for
    // something outside storage.
    storage_ = dir.path() / "uploads";
    fs::create_directories(storage_);
    exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) "
         "VALUES (1, 'ann', 'x', ?, ?)", kCutoff, kCutoff);
    exec("INSERT INTO channels (id, name, created_by, created_at) VALUES (1, 'general', 1, ?)",
         kCutoff);
    exec("INSERT INTO messages (id, content, user_id, channel_id, created_at) "
         "VALUES (1, 'hi', 1, 1, ?)", kCutoff);
  }
  void attach(const std::string& url, std::optional<std::string> thumbnail,
              const std::string& created_at) {
    exec("INSERT INTO attachments (message_id, filename, file_type, size, url, thumbnail_url, "
         "created_at) VALUES (1, 'f', 'image/png', 1, ?, ?, ?)",
         url, thumbnail, created_at);
  }
  void store(const std::string& name) { std::ofstream(storage_ / name) << "data"; }
  std::vector<std::string> urls_left() {
    std::vector<std::string> urls;
    auto connection = db->acquire();
    auto stmt = (*connection)->prepare("SELECT url FROM attachments ORDER BY id");
    auto rows = stmt->fetch_all([](const Statement& row) { return row.get_text(0); });
    return *rows;
  }

  fs::path storage_;
};

TEST_F(RetentionTest, OldRecordsGoWithTheirFilesAndNothingElse) {
  const std::string before = "2025-02-28T23:59:59.999+00:00";
  const std::string after = "2025-03-01T00:00:00.001+00:00";
  store("old.png");
  store("thumb_old.png.webp");
  store("shared.png");
  store("new.png");
  std::ofstream(dir.path() / "outside.txt") << "keep";
  fs::create_directories(storage_ / "folder.png");

  // Six rows fall before the cutoff and are all removed, whatever their URL. Files are deleted
  // only for names stored_file_name accepts, and the directory named folder.png is left alone.
  attach("/api/files/old.png", "/api/files/thumb_old.png.webp", before);
  attach("/api/files/../outside.txt", std::nullopt, before);
  attach("/uploads/gone.png", std::nullopt, before);  // its file is already gone
  attach("https://example.com/x.png", std::nullopt, before);
  attach("/api/files/folder.png", std::nullopt, before);
  attach("/api/files/shared.png", std::nullopt, before);
  attach("/api/files/at_cutoff.png", std::nullopt, kCutoff);
  attach("/api/files/new.png", std::nullopt, after);
  attach("/api/files/shared.png", std::nullopt, after);

  // The row exactly at the cutoff stays, so only strictly older rows go: 6 of the 9.
  auto pruned = prune_attachments_before(*db, storage_.string(), 30, kNow);
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(*pruned, 6u);
  EXPECT_EQ(urls_left(), (std::vector<std::string>{"/api/files/at_cutoff.png",
                                                   "/api/files/new.png",
                                                   "/api/files/shared.png"}));
  EXPECT_FALSE(fs::exists(storage_ / "old.png"));
  EXPECT_FALSE(fs::exists(storage_ / "thumb_old.png.webp"));
  EXPECT_TRUE(fs::exists(storage_ / "shared.png"));  // a newer record still names it
  EXPECT_TRUE(fs::exists(storage_ / "new.png"));
  EXPECT_TRUE(fs::is_directory(storage_ / "folder.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.txt"));
  // The database file one level above storage is untouched as well.
  EXPECT_TRUE(fs::exists(dir.path() / "quillmesh.db"));

  auto nothing = prune_attachments_before(*db, storage_.string(), 30, kNow);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);
  // The largest day count puts the cutoff at year 0000, before every row.
  auto far_back = prune_attachments_before(*db, storage_.string(), 4294967295u, kNow);
  ASSERT_TRUE(far_back);
  EXPECT_EQ(*far_back, 0u);
}

TEST_F(RetentionTest, SettingReadAndFailuresReported) {
  // Without the setting the days read as 0; "+30" parses as 30 and "30 days" falls back to 0.
  EXPECT_EQ(read_retention_days(*db), 0u);
  ASSERT_TRUE(set_server_setting(*db, "retention_days", "+30"));
  EXPECT_EQ(read_retention_days(*db), 30u);
  ASSERT_TRUE(set_server_setting(*db, "retention_days", "30 days"));
  EXPECT_EQ(read_retention_days(*db), 0u);

  store("kept.png");
  attach("/api/files/kept.png", std::nullopt, "2000-01-01T00:00:00+00:00");
  db->close();
  // With the store closed the prune fails with a Database error, and kept.png, whose row is old
  // enough, is still on disk.
  auto failed = prune_attachments_before(*db, storage_.string(), 30, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
  EXPECT_TRUE(fs::exists(storage_ / "kept.png"));
}

TEST_F(RetentionTest, LoopPrunesAsSoonAsItStarts) {
  store("old.png");
  attach("/api/files/old.png", std::nullopt, "2000-01-01T00:00:00+00:00");
  attach("/api/files/new.png", std::nullopt, "9999-01-01T00:00:00+00:00");
  ASSERT_TRUE(set_server_setting(*db, "retention_days", "30"));
  {
    boost::asio::io_context io;
    // The task is spawned detached, and the loop drives it 50 ms at a time until only the
    // year-9999 row is left or 200 turns pass.
    boost::asio::co_spawn(io, media_retention_task(db, storage_.string()), boost::asio::detached);
    for (int i = 0; i < 200 && urls_left().size() > 1; ++i) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
    // Joined before the io_context goes, so no finished run reaches it late.
    db->blocking_pool().shutdown();
  }
  EXPECT_EQ(urls_left(), std::vector<std::string>{"/api/files/new.png"});
  EXPECT_FALSE(fs::exists(storage_ / "old.png"));
}

}  // namespace
}  // namespace qm::db
