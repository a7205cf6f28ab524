#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/statistics.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using testing::DatabaseTest;
using testing::TempDir;

// Every row of a query, each column as text ("NULL" for NULL).
std::vector<std::vector<std::string>> rows_of(Connection& connection, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  // On a failed prepare, the failure is recorded and an empty list is returned.
  auto stmt = connection.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return rows;
  // `fetch_all` applies the callback to each row and collects the results; a row becomes its
  // columns as text in column order.
  auto all = stmt->fetch_all([](const Statement& row) {
    std::vector<std::string> columns;
    for (int i = 0; i < row.column_count(); ++i) {
      columns.push_back(row.is_null(i) ? "NULL" : row.get_text(i));
    }
    return columns;
  });
  EXPECT_TRUE(all) << sql;
  // A failed fetch also yields the empty list after recording the failure.
  return all ? *all : rows;
}

// "name TYPE[ NN][ =default][ PK]" per column, joined by " | ".
std::string describe_columns(Connection& connection, const std::string& table) {
  std::string out;
  // `table_info` rows are (cid, name, type, notnull, dflt_value, pk). `pk` is the column's 1-based
  // place in the primary key, so every column of a composite key gets " PK". A default is shown as
  // the expression text SQLite kept, e.g. "is_admin BOOLEAN NN =0".
  for (const auto& c : rows_of(connection, "PRAGMA table_info(" + table + ")")) {
    if (!out.empty()) out += " | ";
    out += c[1] + " " + c[2];
    if (c[3] == "1") out += " NN";
    if (c[4] != "NULL") out += " =" + c[4];
    if (c[5] != "0") out += " PK";
  }
  return out;
}

// One entry per table, 17 in all, matching the count checked on a fresh file. The keys also list
// the tables that `foreign_keys` and `unique_indexes` inspect. A column shows NN only when
// declared NOT NULL, so `id INTEGER PK` carries no NN.
const std::map<std::string, std::string> kExpectedColumns = {
    {"users",
     "id INTEGER PK | username TEXT NN | display_name TEXT | avatar_url TEXT | avatar_color TEXT | "
     "accent_color TEXT | password_hash TEXT NN | is_admin BOOLEAN NN =0 | created_at DATETIME NN | "
     "last_seen DATETIME NN | display_name_changed_at DATETIME | token_version INTEGER NN =0 | "
     "timeout_until TEXT | banned_until TEXT"},
    {"channels",
     "id INTEGER PK | name TEXT NN | description TEXT | created_by INTEGER NN | is_text BOOLEAN NN =1 | "
     "is_voice BOOLEAN NN =1 | is_private BOOLEAN NN =0 | slow_mode_delay INTEGER NN =0 | "
     "position INTEGER NN =0 | created_at DATETIME NN"},
    {"messages",
     "id INTEGER PK | content TEXT NN | user_id INTEGER NN | channel_id INTEGER | recipient_id INTEGER | "
     "is_bot BOOLEAN NN =0 | name_override TEXT | parent_id INTEGER | parent_author TEXT | "
     "parent_content TEXT | created_at DATETIME NN | updated_at DATETIME | rich_content TEXT | "
     "mentions TEXT | is_pinned BOOLEAN NN =0 | broadcast_mention TEXT"},
    {"attachments",
     "id INTEGER PK | message_id INTEGER NN | filename TEXT NN | file_type TEXT NN | size INTEGER NN | "
     "url TEXT NN | thumbnail_url TEXT | created_at DATETIME NN"},
    {"permissions", "id INTEGER PK | name TEXT NN | description TEXT | created_at DATETIME NN"},
    {"user_groups",
     "id INTEGER PK | name TEXT NN | description TEXT | color TEXT | is_default BOOLEAN NN =0 | "
     "position INTEGER NN =0 | created_at DATETIME NN"},
    {"group_memberships", "id INTEGER PK | user_id INTEGER NN | group_id INTEGER NN | added_at DATETIME NN"},
    {"group_permissions",
     "id INTEGER PK | group_id INTEGER NN | permission_id INTEGER NN | channel_id INTEGER | "
     "created_at DATETIME NN"},
    {"voice_sessions",
     "id INTEGER PK | user_id INTEGER NN | channel_id INTEGER NN | joined_at DATETIME NN | "
     "is_speaking BOOLEAN NN =0 | is_muted BOOLEAN NN =0 | is_deafened BOOLEAN NN =0"},
    {"server_settings", "key TEXT PK | value TEXT NN | updated_at DATETIME NN"},
    {"ip_bans", "ip TEXT PK | reason TEXT | banned_at DATETIME NN | banned_until DATETIME NN"},
    {"webhooks",
     "id INTEGER PK | name TEXT NN | hashed_token TEXT NN | channel_id INTEGER NN | "
     "creator_id INTEGER NN | created_at DATETIME NN"},
    {"slash_commands",
     "id INTEGER PK | name TEXT NN | description TEXT NN | command_type TEXT NN | response TEXT NN | "
     "webhook_url TEXT | required_permission TEXT | created_at DATETIME NN"},
    {"channel_states",
     "user_id INTEGER NN PK | channel_id INTEGER NN PK | last_read_at DATETIME NN | "
     "notification_level INTEGER NN =0"},
    {"dm_states",
     "user_id INTEGER NN PK | partner_id INTEGER NN PK | last_read_at DATETIME NN | hidden_at DATETIME"},
    {"message_reactions",
     "id INTEGER PK | message_id INTEGER NN | user_id INTEGER NN | emoji TEXT NN | created_at DATETIME NN"},
    {"user_ignores", "user_id INTEGER NN PK | ignored_user_id INTEGER NN PK | created_at DATETIME NN"},
};

// Every foreign key as "table.column -> parent.column ACTION", sorted.
std::vector<std::string> foreign_keys(Connection& connection) {
  std::vector<std::string> keys;
  for (const auto& [table, columns] : kExpectedColumns) {
    // `foreign_key_list` rows are (id, seq, table, from, to, on_update, on_delete, match). Only
    // the ON DELETE action is kept, e.g. "messages.parent_id -> messages.id SET NULL". A composite
    // key would give one entry per column.
    for (const auto& k : rows_of(connection, "PRAGMA foreign_key_list(" + table + ")")) {
      keys.push_back(table + "." + k[3] + " -> " + k[2] + "." + k[4] + " " + k[6]);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every unique index (UNIQUE or PRIMARY KEY) as "table(columns)", sorted.
std::vector<std::string> unique_indexes(Connection& connection) {
  std::vector<std::string> out;
  for (const auto& [table, columns] : kExpectedColumns) {
    // `index_list` rows are (seq, name, unique, origin, partial). A unique index's name may be one
    // SQLite generated for a constraint, and `index_info` is still queried by that name.
    for (const auto& index : rows_of(connection, "PRAGMA index_list(" + table + ")")) {
      if (index[2] != "1") continue;  // the reading indexes, listed by name on their own
      std::string entry = table + "(";
      // `index_info` rows are (seqno, cid, name) in key order, giving e.g.
      // "channel_states(user_id,channel_id)". An INTEGER PRIMARY KEY has no index, so no `id`
      // appears, while TEXT keys such as `server_settings(key)` do.
      auto index_columns = rows_of(connection, "PRAGMA index_info(" + index[1] + ")");
      for (std::size_t i = 0; i < index_columns.size(); ++i) {
        entry += (i ? "," : "") + index_columns[i][2];
      }
      out.push_back(entry + ")");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each inner vector is one single-column row, the shape `rows_of` returns for a name query, listed
// in name order to match ORDER BY.
const std::vector<std::vector<std::string>> kExpectedIndexes = {
    {"idx_attachments_message"},  {"idx_messages_channel"},  {"idx_messages_channel_created"},
    {"idx_messages_direct_pair"}, {"idx_messages_direct_to"}};

TEST(OpenDatabase, FreshFileInMissingFolderGetsTheWholeSchema) {
  TempDir dir;
  // Two missing folder levels, so opening must create the parent folders.
  auto path = dir.file("a/b/quillmesh.db");
  auto opened = open_database(path, dir.file("drive"), 0);
  ASSERT_TRUE(opened) << opened.error().display();
  auto& db = **opened;
  EXPECT_EQ(db.database_path(), path);
  EXPECT_EQ(db.drive_root(), dir.file("drive"));
  // A third argument of 0 gives a cache capacity of 1000; the next test passes 1 and gets 1.
  EXPECT_EQ(db.permission_cache().capacity(), 1000u);

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the owner's read and write bits may be set on the new file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto connection = db.acquire();
  ASSERT_TRUE(connection);
  auto tables = rows_of(**connection,
                        "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                        "ORDER BY name");
  // `sqlite_sequence` is left out because SQLite creates it for AUTOINCREMENT; it is checked on
  // its own at the end.
  ASSERT_EQ(tables.size(), 17u);
  for (const auto& [table, expected] : kExpectedColumns) {
    EXPECT_EQ(describe_columns(**connection, table), expected) << table;
  }

  // NO ACTION marks the references whose parent cannot be deleted while rows still point at it, as
  // `StoreTest` below shows for users.
  EXPECT_EQ(foreign_keys(**connection), (std::vector<std::string>{
                                            "attachments.message_id -> messages.id CASCADE",
                                            "channel_states.channel_id -> channels.id CASCADE",
                                            "channel_states.user_id -> users.id CASCADE",
                                            "channels.created_by -> users.id NO ACTION",
                                            "dm_states.partner_id -> users.id CASCADE",
                                            "dm_states.user_id -> users.id CASCADE",
                                            "group_memberships.group_id -> user_groups.id CASCADE",
                                            "group_memberships.user_id -> users.id CASCADE",
                                            "group_permissions.channel_id -> channels.id CASCADE",
                                            "group_permissions.group_id -> user_groups.id CASCADE",
                                            "group_permissions.permission_id -> permissions.id CASCADE",
                                            "message_reactions.message_id -> messages.id CASCADE",
                                            "message_reactions.user_id -> users.id CASCADE",
                                            "messages.channel_id -> channels.id CASCADE",
                                            "messages.parent_id -> messages.id SET NULL",
                                            "messages.recipient_id -> users.id NO ACTION",
                                            "messages.user_id -> users.id NO ACTION",
                                            "user_ignores.ignored_user_id -> users.id CASCADE",
                                            "user_ignores.user_id -> users.id CASCADE",
                                            "voice_sessions.channel_id -> channels.id CASCADE",
                                            "voice_sessions.user_id -> users.id CASCADE",
                                            "webhooks.channel_id -> channels.id CASCADE",
                                            "webhooks.creator_id -> users.id CASCADE",
                                        }));

  // Includes the indexes SQLite builds for UNIQUE and non-integer PRIMARY KEY constraints, which
  // the named-index query below leaves out.
  EXPECT_EQ(unique_indexes(**connection), (std::vector<std::string>{
                                              "channel_states(user_id,channel_id)",
                                              "channels(name)",
                                              "dm_states(user_id,partner_id)",
                                              "group_memberships(user_id,group_id)",
                                              "group_permissions(group_id,permission_id,channel_id)",
                                              "ip_bans(ip)",
                                              "message_reactions(message_id,user_id,emoji)",
                                              "permissions(name)",
                                              "server_settings(key)",
                                              "slash_commands(name)",
                                              "user_groups(name)",
                                              "user_ignores(user_id,ignored_user_id)",
                                              "users(username)",
                                              "voice_sessions(user_id,channel_id)",
                                              "webhooks(hashed_token)",
                                          }));
  // Besides those SQLite makes for the constraints (which have no SQL), the
  // indexes of the history and unread-count reads.
  EXPECT_EQ(rows_of(**connection,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            kExpectedIndexes);
  // AUTOINCREMENT keeps its counters here.
  EXPECT_EQ(rows_of(**connection, "SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'").size(), 1u);
}

TEST(OpenDatabase, EveryConnectionRunsInWalWithForeignKeys) {
  TempDir dir;
  auto opened = open_database(dir.file("q.db"), dir.file("drive"), 1);
  ASSERT_TRUE(opened);
  auto& db = **opened;
  // Capacity follows the third argument when it is non-zero.
  EXPECT_EQ(db.permission_cache().capacity(), 1u);
  // Hold several connections at once so that new ones are opened.
  std::vector<PooledConnection> held;
  // All three are held at once, so the pool cannot hand one connection back three times and must
  // open new ones.
  for (int i = 0; i < 3; ++i) {
    auto connection = db.acquire();
    ASSERT_TRUE(connection);
    held.push_back(std::move(*connection));
  }
  // `foreign_keys` and `busy_timeout` are per-connection settings in SQLite, so each connection is
  // checked, not just the first.
  for (auto& connection : held) {
    EXPECT_EQ(rows_of(*connection, "PRAGMA journal_mode")[0][0], "wal");
    EXPECT_EQ(rows_of(*connection, "PRAGMA foreign_keys")[0][0], "1");
    EXPECT_EQ(rows_of(*connection, "PRAGMA wal_autocheckpoint")[0][0], "40000");
    EXPECT_EQ(rows_of(*connection, "PRAGMA busy_timeout")[0][0], "5000");
  }
}

TEST(OpenDatabase, OlderFileGainsTheMigratedColumnsWithDefaults) {
  TempDir dir;
  auto path = dir.file("old.db");
  {
    // A file written before the four columns existed.
    auto opened = open_database(path, dir.file("drive"), 0);
    ASSERT_TRUE(opened);
    auto connection = (*opened)->acquire();
    ASSERT_TRUE(connection);
    auto& c = **connection;
    // Rebuilds `users` without `token_version`, `timeout_until` and `banned_until`, and
    // `channel_states` without `notification_level`. Each gets one row. The named indexes are
    // replaced by the older `idx_messages_direct`.
    ASSERT_TRUE(c.execute_batch(
        "DROP TABLE channel_states; DROP TABLE users;"
        "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE,"
        " display_name TEXT, avatar_url TEXT, avatar_color TEXT, accent_color TEXT,"
        " password_hash TEXT NOT NULL, is_admin BOOLEAN NOT NULL DEFAULT 0, created_at DATETIME NOT NULL,"
        " last_seen DATETIME NOT NULL, display_name_changed_at DATETIME);"
        "CREATE TABLE channel_states (user_id INTEGER NOT NULL, channel_id INTEGER NOT NULL,"
        " last_read_at DATETIME NOT NULL, PRIMARY KEY (user_id, channel_id),"
        " FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,"
        " FOREIGN KEY (channel_id) REFERENCES channels(id) ON DELETE CASCADE);"
        "INSERT INTO users (id, username, password_hash, created_at, last_seen)"
        " VALUES (5, 'ann', 'x', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"
        "INSERT INTO channels (id, name, created_by, created_at)"
        " VALUES (7, 'general', 5, '2025-01-01T00:00:00+00:00');"
        "INSERT INTO channel_states VALUES (5, 7, '2025-01-01T00:00:00+00:00');"
        "DROP INDEX idx_messages_channel; DROP INDEX idx_messages_channel_created;"
        "DROP INDEX idx_messages_direct_pair; DROP INDEX idx_messages_direct_to;"
        "DROP INDEX idx_attachments_message;"
        // The index of every message by sender that earlier versions made.
        "CREATE INDEX idx_messages_direct ON messages (user_id, recipient_id);"));
  }
  // The first handle's scope has ended, so this reopen sees the file in its older form.
  auto reopened = open_database(path, dir.file("drive"), 0);
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto connection = (*reopened)->acquire();
  ASSERT_TRUE(connection);
  EXPECT_EQ(describe_columns(**connection, "users"), kExpectedColumns.at("users"));
  EXPECT_EQ(describe_columns(**connection, "channel_states"), kExpectedColumns.at("channel_states"));
  // The row from before the migration gets the defaults: 0 for `token_version` and NULL for the
  // two time columns.
  EXPECT_EQ(rows_of(**connection, "SELECT token_version, timeout_until, banned_until FROM users"),
            (std::vector<std::vector<std::string>>{{"0", "NULL", "NULL"}}));
  EXPECT_EQ(rows_of(**connection, "SELECT notification_level FROM channel_states"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // The named indexes are back and `idx_messages_direct` is gone, since the expected list lacks
  // it.
  EXPECT_EQ(rows_of(**connection,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            kExpectedIndexes);
}

TEST(OpenDatabase, ReopeningLeavesTablesAndRowsAlone) {
  TempDir dir;
  auto path = dir.file("q.db");
  std::vector<std::vector<std::string>> before;
  {
    auto opened = open_database(path, dir.file("drive"), 0);
    ASSERT_TRUE(opened);
    auto connection = (*opened)->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute("INSERT INTO server_settings VALUES ('k', 'v', 'now')"));
    // Snapshot of every schema object, with its SQL text, before the file is reopened.
    before = rows_of(**connection, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }
  auto reopened = open_database(path, dir.file("drive"), 0);
  ASSERT_TRUE(reopened) << reopened.error().display();
  auto connection = (*reopened)->acquire();
  ASSERT_TRUE(connection);
  // Any statement changed or recreated on reopening would show up here as a changed SQL text or
  // name.
  EXPECT_EQ(rows_of(**connection, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(rows_of(**connection, "SELECT value FROM server_settings WHERE key = 'k'")[0][0], "v");
  // The log was moved into the file and truncated at opening.
  std::error_code ec;
  auto wal = std::filesystem::path(path + "-wal");
  // Passes whether the log file was removed or left empty.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, ec) == 0u);
}

TEST(OpenDatabase, RelativePathWithoutFolderIsCreatedInTheWorkingFolder) {
  TempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // A bare file name has an empty parent path; opening is still expected to succeed and to
    // create the file in the working folder.
    auto opened = open_database("quillmesh.db", "drive", 0);
    EXPECT_TRUE(opened) << opened.error().display();
  }
  // Restored before the checks so that later tests run in the usual folder even if a check fails.
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "quillmesh.db"));
}

TEST(OpenDatabase, Failures) {
  TempDir dir;
  {
    // The temporary streams are flushed and closed at the end of each statement, before any open
    // is attempted.
    std::ofstream(dir.file("plain")) << "not a folder";
    std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x');
    std::filesystem::create_directory(dir.file("folder.db"));
  }
  struct Case {
    std::string name;
    std::string path;
    std::string prefix;
  };
  // Each prefix shows which step failed: folder creation, file creation, or SQLite itself. For the
  // folder case only the start is fixed, not the SQLite code.
  const Case cases[] = {
      {"missing folder below a plain file", dir.file("plain/sub/q.db"), "Failed to create database directory: "},
      {"file directly inside a plain file", dir.file("plain/q.db"), "Failed to create database file: "},
      {"a folder where the file should be", dir.file("folder.db"), "error returned from database: (code: "},
      {"a file that is not a database", dir.file("garbage.db"),
       "error returned from database: (code: 26) file is not a database"},
  };
  for (const auto& c : cases) {
    auto opened = open_database(c.path, dir.file("drive"), 0);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind(), AppError::Kind::Database) << c.name;
    // `rfind` with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(opened.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << opened.error().text();
  }
  // Nothing was written over the file that is not a database.
  EXPECT_EQ(std::filesystem::file_size(dir.file("garbage.db")), 4096u);
}

class StoreTest : public DatabaseTest {};

// Message 2, in channel 2, quotes message 1, which is in channel 1. Deleting channel 1 should
// remove message 1 with its attachment and reaction, and every other row tied to that channel.
TEST_F(StoreTest, DeletingAChannelCascadesAndQuotesKeepTheirText) {
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (1, 'ann', 'x', 't', 't')");
  exec("INSERT INTO channels (id, name, created_by, created_at) VALUES (1, 'a', 1, 't'), (2, 'b', 1, 't')");
  exec("INSERT INTO messages (id, content, user_id, channel_id, created_at) VALUES (1, 'hi', 1, 1, 't')");
  exec("INSERT INTO messages (id, content, user_id, channel_id, parent_id, parent_author, parent_content, "
       "created_at) VALUES (2, 'reply', 1, 2, 1, 'ann', 'hi', 't')");
  exec("INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) "
       "VALUES (1, 'f', 'image/png', 1, '/api/files/f', 't')");
  exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (1, 1, ':)', 't')");
  exec("INSERT INTO voice_sessions (user_id, channel_id, joined_at) VALUES (1, 1, 't')");
  exec("INSERT INTO permissions (id, name, created_at) VALUES (1, 'view_channel', 't')");
  exec("INSERT INTO user_groups (id, name, created_at) VALUES (1, 'g', 't')");
  exec("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) VALUES (1, 1, 1, 't')");
  exec("INSERT INTO webhooks (name, hashed_token, channel_id, creator_id, created_at) VALUES ('w', 'h', 1, 1, 't')");
  exec("INSERT INTO channel_states (user_id, channel_id, last_read_at) VALUES (1, 1, 't')");
  exec("DELETE FROM channels WHERE id = 1");

  auto connection = db->acquire();
  ASSERT_TRUE(connection);
  for (const char* table : {"attachments", "message_reactions", "voice_sessions", "group_permissions",
                            "webhooks", "channel_states"}) {
    EXPECT_EQ(rows_of(**connection, std::string("SELECT COUNT(*) FROM ") + table)[0][0], "0") << table;
  }
  // Message 2 survives. Its `parent_id` became NULL through SET NULL, but the copied author and
  // text stay.
  EXPECT_EQ(rows_of(**connection, "SELECT id, parent_id, parent_author, parent_content FROM messages"),
            (std::vector<std::vector<std::string>>{{"2", "NULL", "ann", "hi"}}));
  // A user still named by a message cannot go: that reference has no action.
  auto refused = (*connection)->execute("DELETE FROM users WHERE id = 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, ErrorsCarrySqliteExtendedCodeAndMessage) {
  exec("INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('ann', 'x', 't', 't')");
  auto connection = db->acquire();
  ASSERT_TRUE(connection);
  auto duplicate = (*connection)->execute(
      "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES (?, 'x', 't', 't')", "ann");
  ASSERT_FALSE(duplicate);
  // `display()` adds "Database error: " in front of `text()`, which carries SQLite's extended code
  // and message.
  EXPECT_EQ(duplicate.error().display(),
            "Database error: error returned from database: (code: 2067) UNIQUE constraint failed: users.username");
  // Only the UNIQUE failure counts as a unique violation; the syntax error below does not.
  EXPECT_TRUE(is_unique_violation(duplicate.error()));
  auto syntax = (*connection)->prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().text(), "error returned from database: (code: 1) near \"SELEC\": syntax error");
  EXPECT_FALSE(is_unique_violation(syntax.error()));
}

TEST_F(StoreTest, Statistics) {
  // A failed count becomes -1, so it cannot equal any expected count.
  auto value = [](AppResult<std::int64_t> r) { return r ? *r : -1; };
  EXPECT_GT(value(get_database_size(*db)), 0);
  // The reserved user with id 0 is not counted: the count stays 0 until a real user is added.
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) "
       "VALUES (0, 'Deleted User', 'SYSTEM_RESERVED', 't', 't')");
  EXPECT_EQ(value(count_users(*db)), 0);
  exec("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (3, 'ann', 'x', 't', 't')");
  EXPECT_EQ(value(count_users(*db)), 1);
  exec("INSERT INTO channels (id, name, created_by, created_at) VALUES (1, 'a', 3, 't')");
  EXPECT_EQ(value(count_channels(*db)), 1);
  // Around midnight UTC; the fractions show that every stored form is read.
  for (const char* created : {"2025-03-03T23:59:59.999999999+00:00", "2025-03-04T00:00:00+00:00",
                              "2025-03-04T00:00:00.5+00:00", "2025-03-04T23:59:59.123456+00:00",
                              "2025-03-05T00:00:00+00:00"}) {
    exec("INSERT INTO messages (content, user_id, channel_id, created_at) VALUES ('m', 3, 1, ?)", created);
  }
  exec("INSERT INTO messages (content, user_id, recipient_id, created_at) VALUES ('dm', 3, 0, ?)",
       "2025-03-04T12:00:00.120+00:00");
  // Five channel messages plus one direct message; both kinds are counted.
  EXPECT_EQ(value(count_messages(*db)), 6);
  auto midnight = parse_rfc3339("2025-03-04T00:00:01Z");
  ASSERT_TRUE(midnight);
  // At 00:00:01Z on 2025-03-04, the three channel messages dated the 4th and the direct message at
  // noon count, giving 4. The one at 23:59:59.999999999 on the 3rd and the one at midnight on the
  // 5th fall outside.
  EXPECT_EQ(value(count_messages_today(*db, *midnight)), 4);
  // The calendar date is UTC's, whatever the zone the instant was written in.
  auto late_in_new_york = parse_rfc3339("2025-03-04T22:00:00-05:00");
  ASSERT_TRUE(late_in_new_york);
  // 22:00 at -05:00 is 03:00 UTC on 2025-03-05, so only the message at 00:00:00 on the 5th counts.
  EXPECT_EQ(value(count_messages_today(*db, *late_in_new_york)), 1);
}

TEST_F(StoreTest, OperationsAfterCloseFailWithTheClosedPoolText) {
  db->close();
  auto users = count_users(*db);
  ASSERT_FALSE(users);
  // Statistics fail through the error result rather than throwing once the pool is closed.
  EXPECT_EQ(users.error().display(), "Database error: attempted to acquire a connection on a closed pool");
  // Closing leaves no connections in the pool.
  EXPECT_EQ(db->pool().size(), 0u);
}

}  // namespace
}  // namespace qm::db
