/*
 * Checks that `run` lets coroutines on an io_context await work on the store. A job's result comes
 * back on the coroutine's own thread, and jobs issued after the store is closed fail with the
 * closed-pool text. The second test opens a raw SQLite connection that holds the write lock, and
 * caps the pool at two connections so that two writers block for the whole of their busy time-out.
 * It then expects each read, message save and `store_message` queued behind them to fail with
 * `kPoolTimedOut` and `Busy` near the 400 ms acquire time-out, and all of them to succeed after
 * the lock is rolled back.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/messages.hpp"
#include "db/run.hpp"
#include "db/settings.hpp"
#include "db/store_message.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

namespace asio = boost::asio;

// A message by user 1 in channel 1.
NewMessage message_row(std::string content) {
  NewMessage row;
  row.content = std::move(content);
  row.user_id = 1;
  row.channel_id = 1;
  return row;
}

// Adds nothing to `DatabaseTest`; the coroutine below works on its `db` member.
class RunOnStore : public testing::DatabaseTest {};

TEST_F(RunOnStore, OperationsAreAwaitedFromCoroutines) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [database = db]() -> asio::awaitable<void> {
        // Recorded before any `co_await` so that the check below shows `run` resumes the coroutine
        // on the io_context thread, not on the thread that ran the job.
        auto caller = std::this_thread::get_id();
        auto stored = co_await run(database, [](Database& d) {
          return set_server_setting(d, "retention_days", "30");
        });
        EXPECT_TRUE(stored);
        auto value = co_await run(database, [](Database& d) { return get_server_setting(d, "retention_days"); });
        EXPECT_EQ(std::this_thread::get_id(), caller);
        // The three checks in turn: the call succeeded, the setting exists, and its text is "30".
        EXPECT_TRUE(value && *value && **value == "30");

        // Closing through `run` orders the close after the jobs above, so the next job finds the
        // pool closed and gets an error result rather than an exception.
        co_await run(database, [](Database& d) { d.close(); });
        auto closed = co_await run(database, [](Database& d) { return get_server_setting(d, "retention_days"); });
        EXPECT_FALSE(closed);
        EXPECT_EQ(closed.error().text(), "attempted to acquire a connection on a closed pool");
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  EXPECT_FALSE(failure);
}

// Another process holds the write lock, and writers waiting out their busy
// time-out hold every one of the store's threads. What queues behind them
// fails with the pool's text once it has waited the pool's time-out in all
// (shortened here), whether it waits for a thread itself or, as a chat
// message does, for the message writer's; after the lock is let go
// everything works again.
TEST(RunOnLockedStore, OperationsWaitingForAThreadFailAtThePoolsTimeOut) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  PoolOptions options = default_pool_options();
  // Two connections, so the two `hold_thread` writers below take every thread.
  options.max_connections = 2;
  // The acquire time-out (400 ms) is far below the busy time-out (2500 ms), so anything queued
  // fails at about 400 ms, well inside the 1500 ms bound checked below, instead of waiting 2.5 s
  // for the writers ahead.
  options.acquire_timeout = 400ms;
  options.connection.busy_timeout_ms = 2500;
  auto opened = open_database(dir.file("quillmesh.db"), dir.file("drive"), 0, options);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<Database> database = *opened;
  ASSERT_TRUE(execute_alone(*database, "INSERT INTO users (id, username, password_hash, created_at, last_seen) "
                                       "VALUES (1, 'ann', 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"));
  ASSERT_TRUE(execute_alone(*database, "INSERT INTO channels (id, name, created_by, created_at) "
                                       "VALUES (1, 'general', 1, '2026-01-01T00:00:00+00:00')"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("quillmesh.db").c_str(), &other), SQLITE_OK);
  // `BEGIN IMMEDIATE` takes the write lock, and the open transaction keeps it until the `ROLLBACK`
  // in `queued`.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE users SET last_seen = last_seen", nullptr, nullptr, nullptr),
            SQLITE_OK);

  // Drops the setting's value so that the job fits `Case::job`'s `AppResult<void>` type.
  auto read_setting = [](Database& d) -> AppResult<void> {
    auto value = get_server_setting(d, "retention_days");
    if (!value) return Err(std::move(value).error());
    return {};
  };
  asio::io_context io;
  std::vector<AppResult<void>> held;
  auto hold_thread = [&]() -> asio::awaitable<void> {
    // This UPDATE blocks on the other connection's lock for up to 2.5 s, holding one pool thread
    // for that long.
    auto write = [](Database& d) { return execute_alone(d, "UPDATE users SET last_seen = last_seen"); };
    held.push_back(co_await run(database, std::move(write)));
  };
  auto queued = [&]() -> asio::awaitable<void> {
    // Both threads are taken by then.
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    struct Case {
      const char* what;
      std::function<AppResult<void>(Database&)> job;
    };
    const std::vector<Case> cases = {
        {"read", read_setting},
        {"message write",
         [](Database& d) {
           auto saved = save_message(d, message_row("hello"));
           if (!saved) return AppResult<void>(Err(std::move(saved).error()));
           return AppResult<void>();
         }},
    };
    for (const Case& c : cases) {
      const auto started = std::chrono::steady_clock::now();
      // Copied because `run` takes the job by move and `cases` is const.
      auto job = c.job;
      AppResult<void> result = co_await run(database, std::move(job));
      const auto waited = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(result) << c.what;
      // An unexpected success was already reported above; the error checks would be meaningless on
      // it.
      if (result) continue;
      EXPECT_EQ(result.error().text(), kPoolTimedOut) << c.what;
      EXPECT_EQ(result.error().code(), AppError::Code::Busy) << c.what;
      // Not after a busy time-out of the writers ahead (2.5 s).
      EXPECT_LT(waited, 1500ms) << c.what;
    }
    {
      // A chat message's write, which waits for the writer without a thread.
      const auto started = std::chrono::steady_clock::now();
      auto storing = store_message(database, message_row("hello"));
      AppResult<Message> stored = co_await std::move(storing);
      const auto waited = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(stored) << "chat message";
      if (!stored) {
        EXPECT_EQ(stored.error().text(), kPoolTimedOut);
        EXPECT_EQ(stored.error().code(), AppError::Code::Busy);
      }
      EXPECT_LT(waited, 1500ms);
    }
    // Timing: 100 ms pause plus about 400 ms for each of the three failed waits comes to roughly
    // 1.3 s, inside the writers' 2.5 s busy time-out, so they get the lock now and succeed.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    auto read = read_setting;
    AppResult<void> after = co_await run(database, std::move(read));
    EXPECT_TRUE(after) << after.error().display();
    auto storing = store_message(database, message_row("later"));
    AppResult<Message> stored = co_await std::move(storing);
    EXPECT_TRUE(stored) << stored.error().display();
  };
  std::exception_ptr failure;
  // `co_spawn` also calls this with a null pointer on normal completion; keeping only non-null
  // ones stops a later success from erasing an earlier exception.
  auto note = [&](std::exception_ptr e) {
    if (e) failure = e;
  };
  asio::co_spawn(io, hold_thread(), note);
  asio::co_spawn(io, hold_thread(), note);
  // All three coroutines share one thread; `queued` pauses 100 ms first so that both writers hold
  // their threads before it queues.
  asio::co_spawn(io, queued(), note);
  io.run();
  // Rethrown before the checks so that an exception from any coroutine fails the test.
  if (failure) std::rethrow_exception(failure);
  sqlite3_close(other);
  // The writers that held the threads went through once the lock was gone.
  ASSERT_EQ(held.size(), 2u);
  for (const auto& result : held) EXPECT_TRUE(result) << result.error().display();
  database->close();
}

}  // namespace
}  // namespace qm::db
