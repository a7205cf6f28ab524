#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/database.hpp"

namespace qm::db::testing {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-db-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A database opened on a new file in its own temp dir.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir.file("quillmesh.db"), dir.file("drive"), 0);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
  }
  void TearDown() override {
    if (db) db->close();
  }

  // Runs one statement that must succeed.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto connection = db->acquire();
    ASSERT_TRUE(connection) << connection.error().display();
    auto done = (*connection)->execute(sql, args...);
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }

  TempDir dir;
  std::shared_ptr<Database> db;
};

}  // namespace qm::db::testing
