#include <gtest/gtest.h>

#include "main/orderly_stop.hpp"
#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::app {

namespace test = net::test;
using net::NetworkOptions;
using net::Router;
namespace {

// The stop's lines, in order, with the database closed between the second
// and the third; the exit status tells a failed network stack apart.
TEST(OrderlyStop, LinesOrderAndExitStatus) {
  struct Case {
    const char* name;
    ShutdownOutcome outcome;
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {
      {"Ctrl+C", {ShutdownOutcome::Cause::CtrlC, {}},
       {"Ctrl+C received, shutting down...", "Shutting down core systems...", "<closed>",
        "Database connection closed. Goodbye!"},
       0},
      {"network stack failed",
       {ShutdownOutcome::Cause::NetworkStack, Err(std::string("Address already in use (os error 98)"))},
       {"Network stack error: Address already in use (os error 98)", "Shutting down core systems...",
        "<closed>", "Database connection closed. Goodbye!"},
       1},
      {"network stack ended cleanly", {ShutdownOutcome::Cause::NetworkStack, {}},
       {"Shutting down core systems...", "<closed>", "Database connection closed. Goodbye!"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = orderly_stop(c.outcome, [] { std::fputs("<closed>\n", stdout); });
    std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      std::size_t found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
      at = found + line.size();
    }
    EXPECT_EQ(out.find("Ctrl+C") != std::string::npos, c.outcome.cause == ShutdownOutcome::Cause::CtrlC);
  }
}

// A gateway that cannot bind ends the stack, which start-up learns through
// the callback, so that it can stop in order with a failure status.
TEST(OrderlyStop, FailedGatewayReachesTheEndCallback) {
  test::TempDir tmp;
  std::uint16_t port = test::free_port();
  NetworkOptions options;
  options.ip = "::1";  // not a socket address without brackets
  options.port = port;
  options.no_tls = true;
  test::TestServer server;
  server.start(options, Router());
  auto result = server.result_within(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ShutdownOutcome outcome{ShutdownOutcome::Cause::NetworkStack, *result};
  ::testing::internal::CaptureStdout();
  int status = orderly_stop(outcome, nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("Network stack error: invalid socket address syntax"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::app
