// Slow mode, address bans, clearing, pruning, settings and backups through
// the administration requests, on a real store with real sessions and real
// files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin_test_support.hpp"
#include "db/moderation.hpp"
#include "db/settings.hpp"
#include "db/time_text.hpp"
#include "session/failed_logins.hpp"

namespace qm::handlers {
namespace {

namespace fs = std::filesystem;
using db::Permission;
using testing::AdminTest;
using testing::error_json;
using testing::kDenied;
using testing::kSuccess;
using testing::TestSession;

// Writes one byte so the file exists on disk; its content plays no part in any check below.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Each test gets an upload folder inside the temporary directory, and the live state is pointed at
// it, so requests that touch files act on real paths the test can inspect afterwards.
class ServerRequests : public AdminTest {
 protected:
  void SetUp() override {
    // Runs first because dir and state are created by the base fixture.
    AdminTest::SetUp();
    storage = dir.path() / "uploads";
    fs::create_directories(storage);
    fs::create_directories(state->db->drive_root());
    // Sets the folder on the state itself and not in the settings table; the pruning test shows
    // that a storage_dir setting does not change which folder is pruned.
    state->storage_dir = storage.string();
  }

  // Inserts a text-only channel owned by user 1 and reads its id back by name, so names must
  // differ within one test.
  std::int64_t channel(const std::string& name) {
    exec("INSERT INTO channels (name, created_by, created_at, is_text, is_voice, position) VALUES ('" + name +
         "', 1, '2026-01-01T00:00:00+00:00', 1, 0, 1)");
    return scalar_int("SELECT id FROM channels WHERE name = '" + name + "'");
  }
  // Writes straight to the store and skips the request's validation, which lets tests plant values
  // a request would refuse, as the backup test does.
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::set_server_setting(*state->db, key, value));
  }
  // Collapses both layers of the store's answer, a failed read and a setting with no value, into
  // one nullopt, so callers compare against a single optional.
  std::optional<std::string> setting(const std::string& key) {
    auto value = db::get_server_setting(*state->db, key);
    return value ? *value : std::nullopt;
  }

  // Runs the shared io_context until the session holds a message of the
  // kind, or the limit passes; the messages taken on the way are returned.
  template <class Alternative>
  std::vector<ServerMessage> wait_for(TestSession& session, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::vector<ServerMessage> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // run_one_for runs at most one handler or waits 20 ms, so the loop polls in small steps and
      // checks the deadline between them.
      testing::test_io().run_one_for(std::chrono::milliseconds(20));
      // take() empties the session's queue, so any messages after the matching one in the same
      // batch are dropped when the function returns early.
      for (ServerMessage& message : session.take()) {
        const bool found = std::holds_alternative<Alternative>(message.value);
        seen.push_back(std::move(message));
        if (found) return seen;
      }
    }
    return seen;
  }

  // The request's own answer, among channel lists that pushes of earlier
  // changes may queue before or after it.
  std::string own_answer(TestSession& session, const std::string& body) {
    // ask returns every reply the request produced, and the first PermissionResponse is taken as
    // the answer; an empty string makes the EXPECT_EQ at the call site fail visibly.
    for (const std::string& reply : ask(session, body))
      if (reply.starts_with(R"({"PermissionResponse")")) return reply;
    return "";
  }

  fs::path storage;
};

TEST_F(ServerRequests, SlowModeByChannelGrantThenEveryListAgain) {
  // The slow-mode grant is scoped to channel five through a group, so one member can be allowed on
  // one channel and refused on the next.
  const auto five = channel("five");
  const auto six = channel("six");
  auto mia = member("mia");
  const auto crew = group("crew", 20);
  ASSERT_TRUE(db::grant_group_permission(*state->db, crew, Permission::ManageMessages, five));
  join(id_of(*mia), crew);
  auto bob = member("bob");

  // The same refusal text is expected both for a grant on another channel and for no grant at all.
  const std::string refused = error_json("You don't have permission to set slow mode.");
  EXPECT_EQ(own_answer(*mia, R"({"SetSlowMode":{"channel_id":)" + std::to_string(six) + R"(,"delay_seconds":30}})"),
            refused);
  EXPECT_EQ(own_answer(*bob, R"({"SetSlowMode":{"channel_id":)" + std::to_string(five) + R"(,"delay_seconds":30}})"),
            refused);
  EXPECT_EQ(own_answer(*mia, R"({"SetSlowMode":{"channel_id":)" + std::to_string(five) + R"(,"delay_seconds":30}})"),
            kSuccess);
  EXPECT_EQ(*db::get_slow_mode(*state->db, five), 30u);

  // Every live session gets its list again, showing the new delay.
  // Lists pushed by earlier changes (the group membership) may come first.
  for (TestSession* session : {owner.get(), bob.get()}) {
    std::string json;
    // Waits for up to five channel lists, checks that each is a ChannelList, and stops at the
    // first one that carries the 30-second delay.
    for (int tries = 0; tries < 5 && json.find(R"("slow_mode_delay":30)") == std::string::npos; ++tries) {
      auto seen = wait_for<ServerMessage::ChannelResponse>(*session);
      // An empty result means the ten-second limit in wait_for passed with no channel list.
      ASSERT_FALSE(seen.empty());
      json = server_message_to_json(seen.back());
      EXPECT_EQ(json.rfind(R"({"ChannelResponse":{"ChannelList":)", 0), 0u) << json;
    }
    EXPECT_NE(json.find(R"("slow_mode_delay":30)"), std::string::npos) << json;
  }
  // A delay of zero is stored as zero, which turns slow mode off again; the owner needs no group
  // grant.
  EXPECT_EQ(own_answer(*owner, R"({"SetSlowMode":{"channel_id":)" + std::to_string(five) + R"(,"delay_seconds":0}})"),
            kSuccess);
  EXPECT_EQ(*db::get_slow_mode(*state->db, five), 0u);
  // A channel that does not exist is no error.
  EXPECT_EQ(own_answer(*owner, R"({"SetSlowMode":{"channel_id":9999,"delay_seconds":5}})"), kSuccess);
}

TEST_F(ServerRequests, AddressBansAreListedAndLifted) {
  auto plain = member("plain");
  // Both reading and lifting bans need a permission the plain member lacks.
  EXPECT_EQ(answer(*plain, R"("GetBannedIps")"), kDenied);
  EXPECT_EQ(answer(*plain, R"({"UnbanIp":{"ip":"10.0.0.1"}})"), kDenied);
  EXPECT_EQ(answer(*owner, R"("GetBannedIps")"), R"({"PermissionResponse":{"BannedIps":[]}})");

  // Of the two bans, only the one created with 15 is listed; the one created with 0 is left out.
  ASSERT_TRUE(db::ban_ip(*state->db, "10.0.0.1", "Brute Force", 15));
  ASSERT_TRUE(db::ban_ip(*state->db, "10.0.0.2", "ended", 0));
  const std::string listed = answer(*owner, R"("GetBannedIps")");
  // Only the prefix up to the third field is compared, because that field is not fixed by the
  // test.
  EXPECT_EQ(listed.rfind(R"({"PermissionResponse":{"BannedIps":[["10.0.0.1","Brute Force",")", 0), 0u) << listed;
  EXPECT_EQ(listed.find("10.0.0.2"), std::string::npos) << listed;

  // Nine failures counted; after the unban the address starts afresh.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(state->failed_logins->record("10.0.0.1"));
  EXPECT_EQ(answer(*owner, R"({"UnbanIp":{"ip":"10.0.0.1"}})"), kSuccess);
  EXPECT_EQ(answer(*owner, R"("GetBannedIps")"), R"({"PermissionResponse":{"BannedIps":[]}})");
  // This is the tenth failure for the address overall; it still returns false because the unban
  // reset the count.
  EXPECT_FALSE(state->failed_logins->record("10.0.0.1"));
  // An unban for text that is not an address still answers with success.
  EXPECT_EQ(answer(*owner, R"({"UnbanIp":{"ip":"not an address"}})"), kSuccess);
}

TEST_F(ServerRequests, ClearingEmptiesEveryHistory) {
  const auto news = channel("news");
  exec("INSERT INTO messages (channel_id, user_id, content, created_at) VALUES (" + std::to_string(news) +
       ", 1, 'a', '2026-01-01T00:00:00+00:00')");
  exec("INSERT INTO messages (recipient_id, user_id, content, created_at) VALUES (1, 1, 'b', "
       "'2026-01-01T00:00:00+00:00')");
  // The INSERT ... SELECT gives every message one reaction, and the next statement gives each one
  // attachment, so both the channel message and the direct message carry dependent rows.
  exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) SELECT id, 1, 'x', "
       "'2026-01-01T00:00:00+00:00' FROM messages");
  exec("INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) SELECT id, 'f', 'image/png', "
       "1, '/api/files/f.png', '2026-01-01T00:00:00+00:00' FROM messages");
  auto plain = member("plain");
  EXPECT_EQ(answer(*plain, R"("ClearMessages")"), kDenied);
  EXPECT_EQ(answer(*owner, R"("ClearMessages")"), kSuccess);
  // All three tables must be empty, which includes the direct-message row that has no channel.
  for (const char* table : {"messages", "message_reactions", "attachments"})
    EXPECT_EQ(scalar_int(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

TEST_F(ServerRequests, PruningTouchesOnlyPlainNamesInTheServedFolder) {
  const auto news = channel("news");
  exec("INSERT INTO messages (channel_id, user_id, content, created_at) VALUES (" + std::to_string(news) +
       ", 1, 'a', '2026-01-01T00:00:00+00:00')");
  const auto message = scalar_int("SELECT id FROM messages");
  auto attach = [&](const std::string& url, const std::string& created_at) {
    exec("INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) VALUES (" +
         std::to_string(message) + ", 'f', 'image/png', 1, '" + url + "', '" + created_at + "')");
  };
  const std::string old = "2020-01-01T00:00:00+00:00";
  // A timestamp of now is inside any retention window, so rows with it are never pruned.
  const std::string recent = db::now_time_text();
  for (const char* name : {"old.png", "shared.png", "fresh.png"}) touch(storage / name);
  touch(dir.path() / "outside.txt");
  touch(dir.path() / "victim.png");
  attach("/api/files/old.png", old);
  // The forged and foreign rows below are old enough to prune; the test checks that their rows go
  // while the files they point at stay.
  attach("/api/files/../outside.txt", old);        // forged: leaves the folder
  attach("/api/files/sub/../../victim.png", old);  // forged: a path, not a name
  attach("/elsewhere/victim.png", old);            // names no stored file
  attach("/api/files/shared.png", old);
  attach("/api/files/shared.png", recent);  // a newer row still names it
  attach("/api/files/fresh.png", recent);
  // A setting naming another folder does not move what is pruned.
  set("storage_dir", dir.path().string());
  attach("/api/files/victim.png", old);

  auto plain = member("plain");
  auto keeper = member("keeper");
  join(id_of(*keeper), group("keepers", 30, {Permission::ManagePermissions}));
  EXPECT_EQ(answer(*plain, R"("PruneMedia")"), kDenied);
  EXPECT_EQ(answer(*keeper, R"("PruneMedia")"), kDenied) << "the gate alone does not prune";
  // A non-number, a negative number, an empty value and zero each turn pruning off.
  for (const char* off : {"abc", "-1", "", "0"}) {
    set("retention_days", off);
    EXPECT_EQ(answer(*owner, R"("PruneMedia")"), error_json("Disabled")) << off;
  }
  exec("DELETE FROM server_settings WHERE key = 'retention_days'");
  EXPECT_EQ(answer(*owner, R"("PruneMedia")"), error_json("Disabled"));

  set("retention_days", "7");
  // With seven days, the six rows dated 2020 are deleted (old.png, the three forged or foreign
  // urls, the old shared.png row and /api/files/victim.png). The two recent rows remain, and of
  // all the files only old.png is removed, since shared.png is still named by a recent row.
  EXPECT_EQ(answer(*owner, R"("PruneMedia")"), R"({"PermissionResponse":{"MediaPruned":{"count":6}}})");
  EXPECT_FALSE(fs::exists(storage / "old.png"));
  EXPECT_TRUE(fs::exists(storage / "shared.png"));
  EXPECT_TRUE(fs::exists(storage / "fresh.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "victim.png"));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM attachments"), 2);
}

TEST_F(ServerRequests, SettingsAreReadAndValidated) {
  set("jwt_secret", "s3cret");
  set("last_backup_at", "5");
  set("zz_unknown", "kept");
  // The secret and the internal backup timestamp are hidden from the list, while an unknown key is
  // still returned as a key and value pair.
  const std::string listed = answer(*owner, R"("GetServerSettings")");
  EXPECT_EQ(listed.find("jwt_secret"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("last_backup_at"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"(["zz_unknown","kept"])"), std::string::npos) << listed;
  auto plain = member("plain");
  EXPECT_EQ(answer(*plain, R"("GetServerSettings")"), kDenied);

  struct Case {
    std::string key;
    std::string value;
    std::string expected;
    std::optional<std::string> stored;  // what the setting holds afterwards, when it changed
  };
  // Keys must match exactly, including case. Numbers are trimmed (" 42 " is stored as "42"), a
  // leading plus sign is accepted and stored as given, a minus sign is refused as not a whole
  // number, and the allowed range is 1 to 1000. The booleans must be lowercase. An empty
  // storage_dir is accepted, and a backup_path made only of spaces is stored as empty.
  const Case cases[] = {
      {"ALLOW_REGISTRATION", "true", error_json("Unknown setting 'ALLOW_REGISTRATION'"), std::nullopt},
      {"jwt_secret", "x", error_json("Forbidden"), std::nullopt},
      {"backup_keep_count", " 42 ", kSuccess, "42"},
      {"backup_keep_count", "+7", kSuccess, "+7"},
      {"backup_keep_count", "-1", error_json("Invalid value for backup_keep_count: must be a whole number"),
       std::nullopt},
      {"backup_keep_count", "1.5", error_json("Invalid value for backup_keep_count: must be a whole number"),
       std::nullopt},
      {"backup_keep_count", "0", error_json("Invalid value for backup_keep_count: must be at least 1"), std::nullopt},
      {"backup_keep_count", "1001", error_json("Invalid value for backup_keep_count: must be at most 1000"),
       std::nullopt},
      {"allow_registration", "True", error_json("Invalid value for allow_registration: must be true or false"),
       std::nullopt},
      {"allow_registration", "false", kSuccess, "false"},
      {"storage_dir", "", kSuccess, ""},
      {"backup_path", "   ", kSuccess, ""},
  };
  // The case order matters: refused cases leave the earlier stored value in place, and that value
  // is not checked here.
  for (const Case& c : cases) {
    EXPECT_EQ(answer(*owner, R"({"UpdateServerSetting":{"key":")" + c.key + R"(","value":")" + c.value + R"("}})"),
              c.expected)
        << c.key << "=" << c.value;
    if (c.stored) {
      EXPECT_EQ(setting(c.key), c.stored) << c.key;
    }
  }
}

TEST_F(ServerRequests, BackupsStayOutOfTheServedFolders) {
  const fs::path drive = state->db->drive_root();
  fs::create_directories(drive / "docs");
  fs::create_symlink(drive / "docs", dir.path() / "link");
  const std::string inside = error_json("Invalid value for backup_path: must not be inside the drive or upload folders");
  // The refused folders are the upload folder itself, a subfolder that does not exist yet, a
  // folder under the drive, a symlink into the drive, a path below that symlink, and a route back
  // into uploads through "..". Refusing all of them means the check resolves links, "..", and
  // parts that do not yet exist.
  for (const fs::path& folder : {storage, storage / "new" / "deeper", drive / "docs", dir.path() / "link",
                                 dir.path() / "link" / "sub", storage / ".." / "uploads" / "x"}) {
    EXPECT_EQ(answer(*owner, R"({"UpdateServerSetting":{"key":"backup_path","value":")" + folder.string() + R"("}})"),
              inside)
        << folder;
  }
  // None of the refused requests stored anything, so the setting still holds the empty value it
  // starts with.
  EXPECT_EQ(setting("backup_path"), "");

  // A folder beside them is fine, and a manual backup lands there.
  const fs::path backups = dir.path() / "copies";
  EXPECT_EQ(answer(*owner, R"({"UpdateServerSetting":{"key":"backup_path","value":")" + backups.string() + R"("}})"),
            kSuccess);
  // The copies folder does not exist beforehand; the backup creates it, or the directory_iterator
  // below would throw.
  EXPECT_EQ(answer(*owner, R"("BackupDatabase")"), kSuccess);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(backups)) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("quillmesh_backup_", 0), 0u);
  // The backup file must not be readable by other users.
  EXPECT_EQ(fs::status(backups / names[0]).permissions() & fs::perms::others_read, fs::perms::none);

  // A stored value that points inside (written past the request's check)
  // makes no copy.
  set("backup_path", (storage / "b").string());
  EXPECT_EQ(answer(*owner, R"("BackupDatabase")"),
            error_json("Backup folder must not be inside the drive or upload folders"));
  // The refused backup does not even create the target folder.
  EXPECT_FALSE(fs::exists(storage / "b"));
  auto plain = member("plain");
  EXPECT_EQ(answer(*plain, R"("BackupDatabase")"), kDenied);
}

}  // namespace
}  // namespace qm::handlers
