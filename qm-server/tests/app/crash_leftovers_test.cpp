// A server killed in the middle of writing files: nothing half-written lies
// under a final name, and the next start clears the staged files it left.

#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qm-server/tests/support/served_server_test.hpp"
#include "qm-server/tests/support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using qm::session::testing::WsClient;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs statements on the store from outside the server (a second process
// could do the same).
bool run_sql(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(db_path.c_str(), &db) == SQLITE_OK;
  if (ok) sqlite3_busy_timeout(db, 10'000);
  ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool is_whole_database(const fs::path& path) {
  sqlite3* db = nullptr;
  bool whole = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  std::string answer;
  if (whole) {
    sqlite3_exec(
        db, "PRAGMA quick_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &answer, nullptr);
  }
  sqlite3_close(db);
  return whole && answer == "ok";
}

class CrashLeftovers : public qm::testing::ServedServerTest {
 protected:
  // The server again on the same files (on new ports when the old ones
  // were taken meanwhile).
  void restart() {
    auto served = qm::testing::start_on_free_ports(
        dir_,
        [](const qm::testing::FreePorts& ports) {
          auto args = qm::testing::plaintext_args(ports);
          auto admin = with_admin();
          args.insert(args.end(), admin.begin(), admin.end());
          return args;
        },
        {{"NO_COLOR", "1"}});
    ports_ = served.ports;
    server_ = std::move(served.process);
    ASSERT_TRUE(served.serving) << server_->out() << server_->err();
  }

  fs::path path(const std::string& relative) const { return fs::path(dir_) / relative; }
};

TEST_F(CrashLeftovers, AKilledBackupIsNeverACopyAndTheNextStartClearsWhatWasStaged) {
  start(with_admin());
  // Enough data that the copy takes a while.
  ASSERT_TRUE(run_sql(path("quillmesh.db"),
                      "CREATE TABLE filler (x BLOB);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                      "INSERT INTO filler SELECT randomblob(1000) FROM n;"));

  WsClient admin(ports_.gateway);
  ASSERT_TRUE(admin.read());
  ASSERT_TRUE(admin.send(R"({"Auth":{"Login":{"username":"admin","password":"correct horse","protocol_version":6}}})"));
  while (auto message = admin.read()) {
    if (message->find("SessionReady") != std::string::npos) break;
  }
  ASSERT_TRUE(admin.send(R"({"PermissionRequest":"BackupDatabase"})"));

  // Killed as soon as the copy has begun to be written.
  const fs::path backups = path("backups");
  bool writing = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !writing && std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(backups, ec)) writing = writing || entry.file_size(ec) > 0;
    if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(writing);
  server_->signal(SIGKILL);
  server_->wait();

  std::vector<fs::path> staged;
  for (const auto& entry : fs::directory_iterator(backups)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quillmesh_backup_")) {
      EXPECT_TRUE(is_whole_database(entry.path())) << name << " is not a whole copy";
    } else {
      staged.push_back(entry.path());
    }
  }

  // What the killed run had staged elsewhere, and files that merely look
  // alike, which stay.
  const std::vector<std::string> leftovers = {
      "uploads/.upload-0c82a077-2642-4f82-9b4e-4f06c417b415.part",
      "uploads/.thumb-0c82a077-2642-4f82-9b4e-4f06c417b415.part",
      "uploads/server_drive/docs/deeper/.upload-Ab3dEf6hIj9kLm0n.part",
      "avatars/.avatar-0c82a077-2642-4f82-9b4e-4f06c417b415.part",
      "backups/.backup-20250304_050607.part-journal",
  };
  const std::vector<std::string> kept = {
      "uploads/0c82a077-2642-4f82-9b4e-4f06c417b415_notes.part",
      "uploads/.upload-.part",
      "uploads/.upload-a b.part",
      "uploads/server_drive/docs/.hidden.part",
      "uploads/server_drive/docs/report.upload-x.part",
      "avatars/avatar_1.png",
  };
  for (const auto& name : leftovers) write_file(path(name), "half");
  for (const auto& name : kept) write_file(path(name), "whole");

  restart();
  for (const auto& file : staged) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(path(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(path(name))) << name;
}

}  // namespace
