#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/run.hpp"
#include "db/settings.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

namespace asio = boost::asio;

class RunOnStore : public testing::DatabaseTest {};

TEST_F(RunOnStore, OperationsAreAwaitedFromCoroutines) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [database = db]() -> asio::awaitable<void> {
        auto caller = std::this_thread::get_id();
        auto stored = co_await run(database, [](Database& d) {
          return set_server_setting(d, "retention_days", "30");
        });
        EXPECT_TRUE(stored);
        auto value = co_await run(database, [](Database& d) { return get_server_setting(d, "retention_days"); });
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_TRUE(value && *value && **value == "30");

        co_await run(database, [](Database& d) { d.close(); });
        auto closed = co_await run(database, [](Database& d) { return get_server_setting(d, "retention_days"); });
        EXPECT_FALSE(closed);
        EXPECT_EQ(closed.error().text(), "attempted to acquire a connection on a closed pool");
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  EXPECT_FALSE(failure);
}

}  // namespace
}  // namespace qm::db
