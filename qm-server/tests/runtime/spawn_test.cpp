// A detached task's escaping exception reaches the log with the task's name;
// a task that ends normally or is cancelled by shut-down logs nothing.

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "logging/log.hpp"
#include "runtime/spawn.hpp"

namespace qm::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> throws() {
  throw std::runtime_error("disk on fire");
  co_return;
}
asio::awaitable<void> ends_well() { co_return; }

TEST(SpawnLogged, WhatEscapesATaskIsLoggedWithItsName) {
  asio::io_context io;
  ::testing::internal::CaptureStdout();
  spawn_logged(io, throws(), log::kDb, "automatic backup");
  spawn_logged(io, ends_well(), log::kDb, "quiet task");
  io.run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Task 'automatic backup' ended with an exception: disk on fire"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("quiet task"), std::string::npos) << console;
}

}  // namespace
}  // namespace qm::runtime
