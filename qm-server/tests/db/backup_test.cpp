/*
 * Tests database backups: how copies are named and recognised, which folder they go to, how
 * numeric settings are parsed, writing a copy with owner-only permissions, pruning older copies,
 * the schedule check driven by backup_interval_hours and last_backup_at, and the coroutine loop.
 * BackupTest builds on a DatabaseTest fixture and reads settings back through it. The full-disk
 * case replaces SQLite's default VFS so that writes to backup files run out of room, then checks
 * that no files are left behind. Every case uses the fixed clock kNow, so file names are
 * predictable.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/backup.hpp"
#include "runtime/blocking_pool.hpp"
#include "db/settings.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

namespace fs = std::filesystem;

// 2025-03-04T05:06:07Z
const DateTime kNow = DateTime::from_unix(1'741'064'767);

// A name counts as a copy when it has the prefix and ends in .db, so an undated name still counts
// while a trailing .bak does not.
TEST(BackupNames, FileNamesFoldersAndNumbers) {
  EXPECT_EQ(backup_file_name(kNow), "quillmesh_backup_20250304_050607.db");
  EXPECT_TRUE(is_backup_file_name("quillmesh_backup_20250304_050607.db"));
  EXPECT_TRUE(is_backup_file_name("quillmesh_backup_old.db"));
  EXPECT_FALSE(is_backup_file_name("quillmesh_backup_.db.bak"));
  EXPECT_FALSE(is_backup_file_name("other.db"));

  // A blank setting falls back to a backups folder beside the database file, which is ./backups
  // for a bare file name. A set value is trimmed of surrounding whitespace.
  EXPECT_EQ(backup_folder("", "quillmesh.db"), fs::path("./backups"));
  EXPECT_EQ(backup_folder(" \t", "/srv/qm/data.db"), fs::path("/srv/qm/backups"));
  EXPECT_EQ(backup_folder("  /mnt/copies \n", "quillmesh.db"), fs::path("/mnt/copies"));

  // The setting parsers return nullopt where the config parsers give an error kind. They reject
  // empty text, a lone sign, blanks, dots, overflow, and any minus for unsigned values.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> unsigned_cases = {
      {"24", 24}, {"+24", 24}, {"007", 7}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {" 1", std::nullopt}, {"1.5", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& [text, expected] : unsigned_cases) {
    EXPECT_EQ(parse_setting_unsigned(text), expected) << text;
  }
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> signed_cases = {
      {"+1700000000", 1'700'000'000}, {"-5", -5}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"-", std::nullopt}};
  for (const auto& [text, expected] : signed_cases) {
    EXPECT_EQ(parse_setting_signed(text), expected) << text;
  }
}

class BackupTest : public testing::DatabaseTest {
 protected:
  void set(std::string_view key, std::string_view value) {
    // A fatal assertion in a void helper only returns from this helper, not from the calling test.
    ASSERT_TRUE(set_server_setting(*db, key, value));
  }
  std::optional<std::string> get(std::string_view key) {
    // The read yields an outer success and an inner optional; a failed read is flagged and then
    // treated as absent.
    auto value = get_server_setting(*db, key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so names are sorted before they are compared with
    // fixed lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path default_folder() const { return dir.path() / "backups"; }
};

// Reads one setting straight from a copy, to show the copy is a whole database.
std::optional<std::string> setting_in_copy(const fs::path& copy, const char* key) {
  sqlite3* handle = nullptr;
  std::optional<std::string> value;
  // Opening read-only without the create flag never makes a new file. If the open fails, the
  // result stays empty.
  if (sqlite3_open_v2(copy.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT value FROM server_settings WHERE key = ?", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  // This close runs even when the open failed, because sqlite3_open_v2 can hand back a handle that
  // must still be released.
  sqlite3_close(handle);
  return value;
}

// The returned path must be the copy in the default folder. The copy must have mode 0600 and must
// hold a setting written before the backup.
TEST_F(BackupTest, WritesAPrivateCompleteCopyBesideTheDatabase) {
  set("retention_days", "12");
  auto written = backup_database(*db, kNow);
  ASSERT_TRUE(written) << written.error().display();
  const fs::path copy = default_folder() / "quillmesh_backup_20250304_050607.db";
  EXPECT_EQ(*written, copy.string());
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(setting_in_copy(copy, "retention_days"), "12");

  // A second copy in the same second is refused and the first stays whole.
  auto again = backup_database(*db, kNow);
  // The same clock gives the same file name, so the second call must fail as a Database error
  // instead of overwriting the first copy.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppError::Kind::Database);
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(again.error().text().rfind("Backup failed: ", 0), 0u) << again.error().text();
  EXPECT_EQ(setting_in_copy(copy, "retention_days"), "12");
}

TEST_F(BackupTest, FolderFromTheSettingWithQuotesAndBlanks) {
  // The folder name holds quotes, a semicolon and SQL comment marks, and the copy must land in
  // exactly that folder. The padded setting is trimmed.
  const fs::path folder = dir.path() / "it's here" / "x'); DROP TABLE users; --";
  set("backup_path", "  " + folder.string() + "  ");
  auto written = backup_database(*db, kNow);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(fs::exists(folder / backup_file_name(kNow)));
  EXPECT_TRUE(setting_in_copy(folder / backup_file_name(kNow), "backup_path"));

  std::ofstream(dir.path() / "plain_file") << "x";
  set("backup_path", (dir.path() / "plain_file" / "sub").string());
  auto refused = backup_database(*db, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("Cannot create backup folder '" +
                                             (dir.path() / "plain_file" / "sub").string() + "': ",
                                         0),
            0u)
      << refused.error().text();
}

// For each keep count, the folder is rebuilt with five dated copies, one undated copy and an
// unrelated file, and then a new backup is written and pruned.
TEST_F(BackupTest, PruningKeepsTheLatestNames) {
  struct Case {
    std::optional<std::string> keep;
    std::vector<std::string> left;
  };
  const std::string made = "quillmesh_backup_20250304_050607.db";
  // An absent or unparseable backup_keep_count prunes nothing. With 2, the two names that sort
  // last survive: the new copy and the undated name, since 'o' sorts after '2'. notes.txt is never
  // touched.
  const std::vector<Case> cases = {
      {std::nullopt, {"notes.txt", "quillmesh_backup_20200101_000003.db",
                      "quillmesh_backup_20200101_000004.db", "quillmesh_backup_20200101_000005.db",
                      made, "quillmesh_backup_old.db"}},
      {"abc", {"notes.txt", "quillmesh_backup_20200101_000003.db",
               "quillmesh_backup_20200101_000004.db", "quillmesh_backup_20200101_000005.db", made,
               "quillmesh_backup_old.db"}},
      {"2", {"notes.txt", made, "quillmesh_backup_old.db"}},
      // The undated name sorts last, so with one kept even the new copy goes.
      {"0", {"notes.txt", "quillmesh_backup_old.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep.value_or("<absent>"));
    // The folder is recreated so every case starts from the same seven files.
    fs::remove_all(default_folder());
    fs::create_directories(default_folder());
    for (int i = 1; i <= 5; ++i) {
      // Each temporary ofstream creates an empty file and closes it at the end of the statement.
      std::ofstream(default_folder() / ("quillmesh_backup_20200101_00000" + std::to_string(i) + ".db"));
    }
    std::ofstream(default_folder() / "quillmesh_backup_old.db");
    std::ofstream(default_folder() / "notes.txt");
    if (c.keep) set("backup_keep_count", *c.keep);
    ASSERT_TRUE(backup_database(*db, kNow));
    EXPECT_EQ(names_in(default_folder()), c.left);
  }
}

TEST_F(BackupTest, PruningRemovesLinksNotTheirTargets) {
  fs::create_directories(default_folder());
  std::ofstream(dir.path() / "precious") << "keep me";
  fs::create_symlink(dir.path() / "precious", default_folder() / "quillmesh_backup_0.db");
  // The return value counts the entries removed. A link with a copy's name is removed as a link,
  // leaving its target, and a missing folder counts zero instead of failing.
  EXPECT_EQ(prune_backups(default_folder(), 0), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "precious"));
  EXPECT_EQ(prune_backups(dir.path() / "missing", 1), 0u);
}

TEST_F(BackupTest, ScheduleChecks) {
  struct Case {
    std::optional<std::string> interval;
    std::optional<std::string> last;
    std::int64_t now;
    BackupCheck expected;
  };
  const std::int64_t t = kNow.seconds;
  // Worked cases: interval 24 with last t and now t+82800 is an hour short, so NotDue. A signed
  // last of t-86400 is exactly due. Interval 1 with last an hour ahead and now t+7199 is only 3599
  // seconds past it. An interval of 2^64-1 hours is NotDue even with no stored time.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, t, BackupCheck::Off},
      {"0", std::nullopt, t, BackupCheck::Off},
      {"-1", std::nullopt, t, BackupCheck::Off},
      {"daily", std::nullopt, t, BackupCheck::Off},
      {"24", std::nullopt, t, BackupCheck::Written},
      {"24", std::to_string(t), t + 23 * 3600, BackupCheck::NotDue},
      {"24", "+" + std::to_string(t - 24 * 3600), t, BackupCheck::Written},
      {"1", std::to_string(t + 3600), t + 3599 + 3600, BackupCheck::NotDue},  // in the future
      {"1", "-9223372036854775808", t, BackupCheck::Written},  // no overflow
      {"18446744073709551615", std::nullopt, t, BackupCheck::NotDue},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    // Clearing the previous case's settings makes the absent cases really absent.
    exec("DELETE FROM server_settings WHERE key IN ('backup_interval_hours', 'last_backup_at')");
    fs::remove_all(default_folder());
    if (c.interval) set("backup_interval_hours", *c.interval);
    if (c.last) set("last_backup_at", *c.last);
    const DateTime now = DateTime::from_unix(c.now);
    EXPECT_EQ(check_scheduled_backup(*db, now), c.expected);
    // Only a Written check creates the file named for now and stores now's Unix seconds; otherwise
    // last_backup_at keeps its prior value, including absence.
    const bool written = c.expected == BackupCheck::Written;
    EXPECT_EQ(fs::exists(default_folder() / backup_file_name(now)), written);
    EXPECT_EQ(get("last_backup_at"), written ? std::optional(std::to_string(c.now)) : c.last);
  }

  // A failed copy leaves the schedule where it was, so the next check retries.
  std::ofstream(dir.path() / "plain_file") << "x";
  set("backup_path", (dir.path() / "plain_file").string());
  set("backup_interval_hours", "1");
  set("last_backup_at", "5");
  // A backup_path naming a regular file makes the copy fail, and the check reports Failed.
  EXPECT_EQ(check_scheduled_backup(*db, kNow), BackupCheck::Failed);
  EXPECT_EQ(get("last_backup_at"), "5");
}

// The loop runs as a coroutine on a local io_context. Polling up to 200 times for 50 ms each shows
// that a copy appears well before the one-hour interval could pass.
TEST_F(BackupTest, LoopChecksAsSoonAsItStarts) {
  set("backup_interval_hours", "1");
  {
    boost::asio::io_context io;
    // detached discards the coroutine's result; nothing here awaits it.
    boost::asio::co_spawn(io, auto_backup_task(db), boost::asio::detached);
    for (int i = 0; i < 200 && !get("last_backup_at"); ++i) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
    // Joined before the io_context goes, so no finished check reaches it late.
    db->blocking_pool().shutdown();
  }
  ASSERT_TRUE(get("last_backup_at"));
  std::vector<std::string> copies = names_in(default_folder());
  // Exactly one copy, made by the first check, is expected.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(is_backup_file_name(copies[0]));
}

// A full disk for the files whose names hold "backup": writes that would
// make them use more than `room` bytes in all fail with SQLITE_FULL, as
// they do when the disk fills. Through SQLite's own file-system layer, for
// the connections opened while it is installed (it is the default then).
class FullDiskForCopies {
 public:
  // Copies the current default VFS under a new name with xOpen replaced and registers it as the
  // default. All state is static because SQLite calls open and write through plain function
  // pointers with no object.
  explicit FullDiskForCopies(sqlite3_int64 room) {
    room_ = room;
    used_ = 0;
    base_ = sqlite3_vfs_find(nullptr);
    // Copying the whole struct keeps every other method of the base VFS.
    vfs_ = *base_;
    vfs_.zName = "full-disk-for-copies";
    vfs_.xOpen = open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDiskForCopies() {
    // Making the base the default again means connections opened after this use the real file
    // system.
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  FullDiskForCopies(const FullDiskForCopies&) = delete;
  FullDiskForCopies& operator=(const FullDiskForCopies&) = delete;

 private:
  // Opens through the base VFS. For names containing "backup", it copies that file's method table
  // with xWrite swapped and points the file at the copy. A null pMethods is checked and left
  // untouched.
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = base_->xOpen(base_, name, file, flags, out_flags);
    if (rc == SQLITE_OK && file->pMethods != nullptr && name != nullptr && std::strstr(name, "backup") != nullptr) {
      real_ = file->pMethods;
      methods_ = *real_;
      methods_.xWrite = write;
      file->pMethods = &methods_;
    }
    return rc;
  }
  static int write(sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
    sqlite3_int64 length = 0;
    real_->xFileSize(file, &length);
    // Only bytes past the current end count as use. A 4096-byte write at offset 8192 on an
    // 8192-byte file grows it by 4096, while an overwrite inside the file grows it by 0.
    const sqlite3_int64 growth = std::max<sqlite3_int64>(offset + size - length, 0);
    if (used_ + growth > room_) return SQLITE_FULL;
    used_ += growth;
    return real_->xWrite(file, data, size, offset);
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline const sqlite3_io_methods* real_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  // room_ is the byte budget shared by all backup files. used_ accumulates growth and is reset
  // only by the constructor, so it covers both the copy and its journal.
  static inline sqlite3_int64 room_ = 0;
  static inline sqlite3_int64 used_ = 0;
};

// The disk fills in the middle of a copy larger than SQLite's page cache:
// SQLite leaves the copy and its rollback journal behind, and neither may
// stay (a journal is never pruned; a cut copy would pass for one).
TEST(BackupOnAFullDisk, AFailedCopyLeavesNothingBehind) {
  // One MiB of room against about four million bytes of random blobs, so the copy must run out
  // part-way through.
  FullDiskForCopies disk(1024 * 1024);
  testing::TempDir dir;
  auto opened = open_database(dir.file("quillmesh.db"), dir.file("drive"), 0);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<Database> db = *opened;
  ASSERT_TRUE(execute_alone(*db, "CREATE TABLE filler (x BLOB)"));
  // The recursive CTE counts from 1 to 4000 and inserts one 1000-byte random blob per row.
  ASSERT_TRUE(execute_alone(*db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                                 "INSERT INTO filler SELECT randomblob(1000) FROM n"));
  const fs::path folder = dir.path() / "backups";

  auto refused = backup_database(*db, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("Backup failed: ", 0), 0u) << refused.error().text();
  // SQLite's own text for SQLITE_FULL must appear in the message.
  EXPECT_NE(refused.error().text().find("database or disk is full"), std::string::npos) << refused.error().text();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  // The folder must exist but be empty: neither the cut copy nor its journal may remain.
  EXPECT_EQ(left, std::vector<std::string>{});

  // Closing here releases the files before the temporary folder goes and before disk's destructor,
  // which runs last, unregisters the VFS.
  db->close();
}

}  // namespace
}  // namespace qm::db
