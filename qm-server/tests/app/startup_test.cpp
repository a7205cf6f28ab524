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
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "server_process.hpp"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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
    ports_ = pick_free_ports();
    std::vector<std::string> args = plaintext_args(ports_);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    env.emplace("NO_COLOR", "1");
    ServerProcess server(dir_, args, env);
    EXPECT_TRUE(server.wait_for_shutdown_listener()) << server.out() << server.err();
    EXPECT_TRUE(server.wait_for_gateway(ports_.gateway)) << server.out() << server.err();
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

TEST_F(StartUp, FreshStartCreatesFoldersAndDatabaseAndLogsItsStepsInOrder) {
  const Stopped run = start_and_stop({"--db-path", "data/chat.db"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> expected = {
      " INFO Starting Quillmesh server v0.9.100",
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

}  // namespace
}  // namespace qm::testing
