#pragma once

// The file routes on the real server: a storage folder and a drive folder
// with real files, members with grants, the download limit set through the
// store, hand-made multipart bodies, and the log lines the routes write.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "db/settings.hpp"
#include "json/codec.hpp"
#include "protocol/records.hpp"
#include "logging/log.hpp"
#include "qm-server/tests/http/api_test_support.hpp"
#include "qm-server/tests/support/log_test_support.hpp"

namespace qm::http::testing {

// A drive listing's body, read back.
struct DriveListing {
  std::vector<DriveItem> items;
};
QM_JSON_RECORD(DriveListing, QM_FIELD(items))

namespace fs = std::filesystem;

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

inline const std::string kFormBoundary = "qmTestBoundary7MA4YWxk";

// A multipart/form-data body with kFormBoundary.
inline std::string form_body(const std::vector<FormPart>& parts, bool closed = true) {
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  if (closed) body += "--" + kFormBoundary + "--\r\n";
  return body;
}

inline std::string random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(engine() & 0xff);
  return out;
}

inline std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_whole(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The log lines written while it lives (the console's are swallowed).
class LogCapture {
 public:
  LogCapture() {
    log::LogSettings settings;
    settings.colours = false;
    settings.log_dir = dir_.path();
    ::testing::internal::CaptureStdout();
    guard_ = log::init_logging(settings);
  }
  ~LogCapture() {
    guard_.reset();
    // The test's own failure messages went to the captured output too.
    std::string captured = ::testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) std::fputs(captured.c_str(), stdout);
    log::init_logging(log::LogSettings{std::nullopt, false, "", 50, 5});
  }
  // Waits a little for `text` to reach the file; the whole file.
  std::string wait_for(const std::string& text) {
    std::string file;
    for (int i = 0; i < 200; ++i) {
      file = log::testing::read_file(dir_ / "qm-server.log");
      if (file.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return file;
  }

 private:
  log::testing::TempDir dir_;
  std::optional<log::LogFlushGuard> guard_;
};

class FileRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    // As the server itself does: a client gone mid-sendfile is an error
    // code, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    ApiTest::SetUp();
    fs::create_directories(storage());
    fs::create_directories(drive());
    owner = add_user("owner");  // user 1: passes every permission check
    owner_token = token_for(owner);
  }

  fs::path storage() const { return dir.file("uploads"); }
  fs::path drive() const { return dir.file("drive"); }

  // A group of its own granting `permission` server-wide to `user`.
  void grant(std::int64_t user, const std::string& permission) {
    const std::string group = "g-" + std::to_string(user) + "-" + permission;
    run("INSERT INTO user_groups (name, position, created_at) VALUES (?, 1, 'x')", group);
    run("INSERT INTO group_memberships (user_id, group_id, added_at) SELECT ?, id, 'x' FROM user_groups WHERE name = ?",
        user, group);
    run("INSERT INTO group_permissions (group_id, permission_id, created_at) "
        "SELECT g.id, p.id, 'x' FROM user_groups g, permissions p WHERE g.name = ? AND p.name = ?",
        group, permission);
  }

  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto connection = state->db->acquire();
    ASSERT_TRUE(connection);
    auto done = (*connection)->execute(sql, args...);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  std::string expired_token(std::int64_t user) {
    auto token = session::create_session_token(state->jwt_secret, user, "someone", 0,
                                               static_cast<std::int64_t>(std::time(nullptr)) - 3 * 86400);
    EXPECT_TRUE(token);
    return *token;
  }

  // Stores the setting; the next download reads it again.
  void set_download_limit(const std::string& kbps) {
    ASSERT_TRUE(db::set_server_setting(*state->db, "max_download_speed_kbps", kbps));
    http->download_throttle.checked_at = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  }

  // POSTs a multipart body (kFormBoundary) to the drive upload.
  Reply upload(const std::string& flags, const std::string& query, const std::vector<FormPart>& parts) {
    const std::string file = dir.file("form.bin");
    write_whole(file, form_body(parts));
    return fetch(flags, "/api/drive/upload" + query,
                 "-H 'Content-Type: multipart/form-data; boundary=" + kFormBoundary + "' --data-binary @" + file);
  }

  // Sends `head` and `body` on a socket, then ends the sending side; the
  // whole answer.
  std::string send_and_half_close(const std::string& head, const std::string& body) {
    return net::test::raw_exchange(port, head + body, /*half_close=*/true);
  }

  std::int64_t owner = 0;
  std::string owner_token;
};

}  // namespace qm::http::testing
