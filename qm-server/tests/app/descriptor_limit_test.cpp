// The binary and its descriptors: the soft limit raised to the hard one at
// start-up, and a gateway that runs out of descriptors says so and serves
// again as soon as some are free.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qm-server/tests/support/served_server_test.hpp"
#include "qm-server/tests/support/network_test_support.hpp"

namespace {


// The soft and hard "Max open files" of a process, from /proc.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

using DescriptorLimit = qm::testing::ServedServerTest;

TEST_F(DescriptorLimit, StartUpRaisesTheSoftLimitToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  // The server inherits a low soft limit; ours is put back at once.
  rlimit lowered{256, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  auto [soft, hard] = open_file_limits(server_->pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
}

TEST_F(DescriptorLimit, AGatewayOutOfDescriptorsWarnsAndServesAgainOnceSomeFree) {
  start();
  // A few descriptors to spare, then clients that send nothing use them up.
  const rlim_t room = open_descriptors(server_->pid()) + 6;
  rlimit tight{room, room};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    int fd = qm::net::test::connect_to(ports_.gateway);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_TRUE(server_->wait_for_output("Cannot accept connections on 127.0.0.1:" +
                                       std::to_string(ports_.gateway) + ": Too many open files",
                                       std::chrono::seconds(10)))
      << server_->out();
  // The shortage lasts a while: the accepts retried meanwhile log nothing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : held) ::close(fd);
  // The clients still waiting in the listen queue are taken, then a new one.
  const std::string answer = qm::net::test::raw_exchange(
      ports_.gateway, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;

  server_->signal(SIGINT);
  EXPECT_EQ(server_->wait(), 0) << server_->out() << server_->err();
  const std::string out = server_->out();
  server_.reset();
  std::size_t warnings = 0;
  for (std::size_t at = out.find("Cannot accept connections"); at != std::string::npos;
       at = out.find("Cannot accept connections", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << out;
}

}  // namespace
