// A test fixture around one qm-server process serving plaintext on its own
// loopback ports; one the test has not stopped itself is stopped with SIGINT
// after it and expected to end with status 0, and its folder is removed.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "qm-server/tests/support/server_process.hpp"

namespace qm::testing {

class ServedServerTest : public ::testing::Test {
 protected:
  // Options that create the administrator "admin" with its password.
  static std::vector<std::string> with_admin() { return {"--admin", "admin", "--password", "correct horse"}; }

  // Starts the server with the plaintext options and `extra`; the test fails
  // when it does not come to serve.
  void start(const std::vector<std::string>& extra = {}) {
    dir_ = make_temp_dir();
    auto served = start_on_free_ports(
        dir_,
        [&](const FreePorts& ports) {
          auto args = plaintext_args(ports);
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        {{"NO_COLOR", "1"}});
    ports_ = served.ports;
    args_ = plaintext_args(ports_);
    args_.insert(args_.end(), extra.begin(), extra.end());
    server_ = std::move(served.process);
    ASSERT_TRUE(served.serving) << server_->out() << server_->err();
  }

  // Stops the server, then removes its folder: a run of the suite must not
  // leave a folder behind per test.
  void TearDown() override {
    if (server_ && server_->running()) {
      server_->signal(SIGINT);
      EXPECT_EQ(server_->wait(), 0) << server_->out() << server_->err();
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  FreePorts ports_;
  std::vector<std::string> args_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace qm::testing
