// The built server's start-up as an operator meets it: what a start leaves
// on disk and in the database, the console lines in their order, and the
// failures that end start-up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "qm-server/tests/support/server_process.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Console lines without their time of day ("12:34:56 "); the relays' lines,
// which have none, stay as they are.
std::vector<std::string> console_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(out)) {
    const bool timed = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ';
    lines.push_back(timed ? line.substr(9) : line);
  }
  return lines;
}

// A read-only look into the server's database after it has stopped.
class Store {
 public:
  explicit Store(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~Store() { sqlite3_close(db_); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The first column of every row, as text (NULL as "<null>").
  std::vector<std::string> column(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> values;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    sqlite3_finalize(stmt);
    return values;
  }
  std::optional<std::string> setting(const std::string& key) const {
    auto values = column("SELECT value FROM server_settings WHERE key = '" + key + "'");
    if (values.empty()) return std::nullopt;
    return values.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

void write_setting(const std::string& db_path, const std::string& key, const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  const std::string sql = "INSERT INTO server_settings (key, value, updated_at) VALUES ('" + key + "', '" +
                          value + "', '2026-01-01T00:00:00+00:00') ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

bool is_generated_secret(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// One start that runs to its wait for shut-down and is stopped with Ctrl+C.
struct Stopped {
  int status = -1;
  std::string out;
  std::string err;
};

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts in `dir_` with the test's own ports, waits until start-up is over,
  // and stops the server with SIGINT.
  Stopped start_and_stop(std::vector<std::string> extra_args = {},
                     std::map<std::string, std::string> env = {}) {
    env.emplace("NO_COLOR", "1");
    auto served = qm::testing::start_on_free_ports(
        dir_,
        [&](const FreePorts& ports) {
          std::vector<std::string> args = plaintext_args(ports);
          args.insert(args.end(), extra_args.begin(), extra_args.end());
          return args;
        },
        env);
    ports_ = served.ports;
    auto& server = *served.process;
    EXPECT_TRUE(served.serving) << server.out() << server.err();
    EXPECT_TRUE(server.wait_for_shutdown_listener()) << server.out() << server.err();
    server.signal(SIGINT);
    Stopped stopped;
    stopped.status = server.wait();
    stopped.out = server.out();
    stopped.err = server.err();
    return stopped;
  }

  std::string dir_;
  FreePorts ports_;
};

TEST_F(StartUp, FreshStartCreatesFoldersAndASeededDatabaseAndLogsItsStepsInOrder) {
  const Stopped run =
      start_and_stop({"--db-path", "data/chat.db", "--admin", "boss", "--password", "correct horse"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> expected = {
      " INFO Starting Quillmesh server v0.9.100",
      " INFO Admin user verified/created.",
      "Voice server listening on port " + std::to_string(ports_.voice),
      "[VideoServer] Listening on port " + std::to_string(ports_.video) + " (UDP)",
      " INFO Mode: PROXY / INSECURE (Plaintext)",
      " INFO Server listening on http://127.0.0.1:" + std::to_string(ports_.gateway),
      " INFO Ctrl+C received, shutting down...",
      " INFO Shutting down core systems...",
      " INFO Database connection closed. Goodbye!",
  };
  EXPECT_EQ(console_lines(run.out), expected);

  for (const char* folder : {"logs", "uploads", "uploads/server_drive", "data/avatars"})
    EXPECT_TRUE(fs::is_directory(dir_ + "/" + folder)) << folder;
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/data/chat.db"));
  EXPECT_FALSE(fs::exists(dir_ + "/avatars"));
  EXPECT_FALSE(fs::exists(dir_ + "/quillmesh.db"));

  const Store store(dir_ + "/data/chat.db");
  EXPECT_EQ(store.column("SELECT key FROM server_settings ORDER BY key"),
            (std::vector<std::string>{"allow_registration", "backup_interval_hours", "backup_keep_count",
                                      "backup_path", "jwt_secret", "max_download_speed_kbps",
                                      "max_message_length", "max_upload_size_mb", "retention_days",
                                      "use_default_role"}));
  EXPECT_TRUE(is_generated_secret(store.setting("jwt_secret").value_or(""))) << *store.setting("jwt_secret");
  EXPECT_EQ(store.column("SELECT name FROM user_groups ORDER BY id"),
            (std::vector<std::string>{"Administrator", "Default"}));
  EXPECT_EQ(store.column("SELECT COUNT(*) FROM permissions"), std::vector<std::string>{"14"});
  EXPECT_EQ(store.column("SELECT id || ' ' || username || ' ' || is_admin FROM users ORDER BY id"),
            (std::vector<std::string>{"0 Deleted User 0", "1 boss 1"}));
  EXPECT_EQ(store.column("SELECT g.name FROM group_memberships m JOIN user_groups g ON g.id = m.group_id "
                         "WHERE m.user_id = 1"),
            std::vector<std::string>{"Administrator"});
  // The secret is the server's own: never shown.
  EXPECT_EQ(run.out.find(*store.setting("jwt_secret")), std::string::npos);
  EXPECT_EQ(fs::exists(dir_ + "/logs/qm-server.log"), true);
}

// The signing secret across restarts: generated once and kept, replaced by a
// configured one, which then outlives its option; an empty option is none.
TEST_F(StartUp, SigningSecretIsKeptAcrossStartsAndAConfiguredOneWins) {
  const std::string db_path = dir_ + "/quillmesh.db";
  ASSERT_EQ(start_and_stop().status, 0);
  const std::string generated = Store(db_path).setting("jwt_secret").value_or("");
  ASSERT_TRUE(is_generated_secret(generated)) << generated;

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {{}, {}, generated},
      {{"--secret", ""}, {}, generated},
      {{"--secret", "configured-1"}, {}, "configured-1"},
      {{}, {}, "configured-1"},
      {{}, {{"JWT_SECRET", "configured-2"}}, "configured-2"},
      {{"-s", "configured-3"}, {{"JWT_SECRET", "configured-2"}}, "configured-3"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.stored + " after " + (test.args.empty() ? "no option" : test.args.back()));
    const Stopped run = start_and_stop(test.args, test.env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Store(db_path).setting("jwt_secret"), test.stored);
    EXPECT_EQ(run.out.find(test.stored), std::string::npos);
  }

  // A stored empty value counts as none: a new secret replaces it.
  write_setting(db_path, "jwt_secret", "");
  ASSERT_EQ(start_and_stop().status, 0);
  const std::string regenerated = Store(db_path).setting("jwt_secret").value_or("");
  EXPECT_TRUE(is_generated_secret(regenerated)) << regenerated;
  EXPECT_NE(regenerated, generated);
}

// RETENTION_DAYS is copied as written at every start while it is set, over
// what an administrator stored; unset, the stored value stays. The option of
// the same name never reaches the setting.
TEST_F(StartUp, RetentionDaysFromTheEnvironmentReachTheSetting) {
  const std::string db_path = dir_ + "/quillmesh.db";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stored_before;  // as an administrator left it, "" for none
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, "", "0"},
      {{}, {{"RETENTION_DAYS", "30"}}, "", "30"},
      {{}, {{"RETENTION_DAYS", "30"}}, "7", "30"},
      {{}, {{"RETENTION_DAYS", "+030"}}, "", "+030"},
      {{}, {}, "7", "7"},
      {{"--retention-days", "90"}, {}, "7", "7"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected);
    if (!test.stored_before.empty()) write_setting(db_path, "retention_days", test.stored_before);
    EXPECT_EQ(start_and_stop(test.args, test.env).status, 0);
    EXPECT_EQ(Store(db_path).setting("retention_days"), test.expected);
  }
}

// The administrator step never ends start-up: it runs only when both name
// and password are configured, and its failures are one ERROR line.
TEST_F(StartUp, AdministratorStepIsLoggedAndNeverEndsStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the step's line after the start line, "" for none
    std::vector<std::string> users;
  };
  const std::vector<Case> cases = {
      {{"--admin", "boss"}, "", {"0 Deleted User 0"}},
      {{}, "", {"0 Deleted User 0"}},
      {{"--password", "only a password"}, "", {"0 Deleted User 0"}},
      {{"--admin", "boss", "--password", ""},
       "ERROR Error verifying admin user: Authentication error: Admin username and password must not be empty",
       {"0 Deleted User 0"}},
      {{"--admin", "", "--password", "secret words"},
       "ERROR Error verifying admin user: Authentication error: Admin username and password must not be empty",
       {"0 Deleted User 0"}},
      {{"--admin", "boss", "--password", "right words"}, " INFO Admin user verified/created.",
       {"0 Deleted User 0", "1 boss 1"}},
      {{"--admin", "boss", "--password", "right words"}, " INFO Admin user verified/created.",
       {"0 Deleted User 0", "1 boss 1"}},
      {{"--admin", "boss", "--password", "wrong words"},
       "ERROR Error verifying admin user: Authentication error: Invalid credentials",
       {"0 Deleted User 0", "1 boss 1"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.line);
    const Stopped run = start_and_stop(test.args);
    EXPECT_EQ(run.status, 0);
    const auto lines = console_lines(run.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], test.line.empty() ? "Voice server listening on port " + std::to_string(ports_.voice)
                                          : test.line);
    EXPECT_EQ(Store(dir_ + "/quillmesh.db")
                  .column("SELECT id || ' ' || username || ' ' || is_admin FROM users ORDER BY id"),
              test.users);
  }
}

// Ports already held by another program, and paths the server cannot use:
// start-up ends with one "Error: " line and status 1, before anything is
// served and without any shut-down line.
TEST_F(StartUp, FailuresBeforeServingEndTheProcessWithStatusOne) {
  std::ofstream(dir_ + "/plain-file") << "x";
  fs::create_directories(dir_ + "/a-folder");

  // Held for the whole test, without address reuse.
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof where;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&where), &length), 0);
  const unsigned short held_port = ntohs(where.sin_port);

  enum class Held { None, Voice, Video };
  struct Case {
    std::string name;
    Held held;
    std::vector<std::string> args;
    std::string error;         // standard error, whole or its start
    bool whole;                // whether `error` is the whole text
    bool database_created;     // whether the default database was opened first
    bool voice_line;           // whether the voice socket was bound first
  };
  const std::vector<Case> cases = {
      {"voice port in use", Held::Voice, {}, "Error: Address already in use (os error 98)\n", true, true,
       false},
      {"video port in use", Held::Video, {}, "Error: Address already in use (os error 98)\n", true, true,
       true},
      {"storage below a file", Held::None, {"--storage-dir", "plain-file/uploads"},
       "Error: Not a directory (os error 20)\n", true, false, false},
      {"drive below a file", Held::None, {"--drive-dir", "plain-file/drive"},
       "Error: Not a directory (os error 20)\n", true, false, false},
      {"avatars beside the database below a file", Held::None, {"--db-path", "plain-file/x.db"},
       "Error: Not a directory (os error 20)\n", true, false, false},
      {"database is a folder", Held::None, {"--db-path", "a-folder"}, "Error: Database error: ", false, false,
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove(dir_ + "/quillmesh.db");
    ports_ = pick_free_ports();
    if (test.held == Held::Voice) ports_.voice = held_port;
    if (test.held == Held::Video) ports_.video = held_port;
    std::vector<std::string> args = plaintext_args(ports_);
    args.insert(args.end(), test.args.begin(), test.args.end());
    ServerProcess server(dir_, args, {{"NO_COLOR", "1"}});
    EXPECT_EQ(server.wait(), 1);
    if (test.whole) {
      EXPECT_EQ(server.err(), test.error);
    } else {
      EXPECT_TRUE(server.err().starts_with(test.error)) << server.err();
      EXPECT_EQ(lines_of(server.err()).size(), 1u) << server.err();
    }
    const auto lines = console_lines(server.out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), " INFO Starting Quillmesh server v0.9.100");
    EXPECT_EQ(lines.back() == "Voice server listening on port " + std::to_string(ports_.voice),
              test.voice_line)
        << server.out();
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("listening on http"), std::string::npos) << line;
      EXPECT_EQ(line.find("Shutting down"), std::string::npos) << line;
    }
    EXPECT_EQ(fs::exists(dir_ + "/quillmesh.db"), test.database_created);
  }
  ::close(held);
}

// A gateway port held by another program: start-up itself succeeded, so the
// server stops in order, but a server without its gateway has failed.
TEST_F(StartUp, AGatewayPortInUseStopsInOrderWithStatusOne) {
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&where), &length), 0);

  ports_ = pick_free_ports();
  ports_.gateway = ntohs(where.sin_port);
  ServerProcess server(dir_, plaintext_args(ports_), {{"NO_COLOR", "1"}});
  EXPECT_EQ(server.wait(), 1);
  ::close(held);
  EXPECT_EQ(server.err(), "");
  const std::vector<std::string> expected = {
      " INFO Starting Quillmesh server v0.9.100",
      "Voice server listening on port " + std::to_string(ports_.voice),
      "[VideoServer] Listening on port " + std::to_string(ports_.video) + " (UDP)",
      " INFO Mode: PROXY / INSECURE (Plaintext)",
      " INFO Server listening on http://127.0.0.1:" + std::to_string(ports_.gateway),
      "ERROR Network stack error: Address already in use (os error 98)",
      " INFO Shutting down core systems...",
      " INFO Database connection closed. Goodbye!",
  };
  EXPECT_EQ(console_lines(server.out()), expected);
}

}  // namespace
}  // namespace qm::testing
