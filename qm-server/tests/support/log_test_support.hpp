#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

#include "logging/log.hpp"

namespace qm::log::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/qm-log-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every file of the directory by name, with its content.
inline std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// The process's logging sent to a log file of its own (console kept quiet)
// while a test runs; finish() waits for a text in the file, puts the
// console-only set-up back and hands over what the file holds.
class CapturedLogFile {
 public:
  CapturedLogFile() {
    LogSettings settings;
    settings.colours = false;
    settings.log_dir = dir_.path();
    ::testing::internal::CaptureStdout();
    guard_ = init_logging(settings);
    EXPECT_TRUE(guard_.has_value());
  }

  // Lines come from tasks and a writer thread of their own: waits up to
  // 2 s for `awaited` before reading the file for good.
  std::string finish(const std::string& awaited) {
    std::string file;
    for (int i = 0; i < 200 && file.find(awaited) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      file = read_file(dir_ / "qm-server.log");
    }
    if (guard_) guard_->release();
    ::testing::internal::GetCapturedStdout();
    init_logging(LogSettings{std::nullopt, false, "", 50, 5});
    return file;
  }

 private:
  TempDir dir_;
  std::optional<LogFlushGuard> guard_;
};

}  // namespace qm::log::testing
