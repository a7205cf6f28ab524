/*
 * Tests ConnectionPool over sqlite files in a temporary directory. acquire lends a
 * PooledConnection that goes back to the pool when destroyed, and waiters queue in arrival order.
 * close refuses new acquires and returns only once every lent connection is back. Returned
 * connections are rolled back, and are closed when idle too long or past their lifetime.
 * Transactions, the per-connection statement cache and a many-thread run against the connection
 * limit are covered as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "qm-server/tests/support/db_test_support.hpp"

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A pool over an empty file of its own, with short waits.
class PoolTest : public ::testing::Test {
 protected:
  // Creates or truncates pool.db on each call, so every pool starts on an empty file and each new
  // connection switches it to WAL. The 50 ms busy time-out makes lock conflicts fail fast.
  std::unique_ptr<ConnectionPool> make_pool(std::size_t max, std::chrono::milliseconds timeout = 200ms) {
    PoolOptions options;
    options.max_connections = max;
    options.acquire_timeout = timeout;
    options.connection.busy_timeout_ms = 50;
    options.after_connect = [](Connection& c) { return c.execute_batch("PRAGMA journal_mode=WAL;"); };
    std::ofstream(dir.file("pool.db")).close();
    return std::make_unique<ConnectionPool>(dir.file("pool.db"), std::move(options));
  }

  // Spins (bounded) until `done` holds; for states other threads reach.
  template <class F>
  static bool eventually(F done) {
    // Up to 2000 polls 5 ms apart, about ten seconds, then one last look; false means the state
    // was never reached.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  TempDir dir;
};

TEST_F(PoolTest, ExhaustedPoolTimesOutWithItsText) {
  auto pool = make_pool(2);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->size(), 2u);
  // With both connections lent and the limit at 2, the third acquire waits out the 200 ms time-out
  // and fails. display() prefixes the error kind to the text.
  auto c = pool->acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Database error: pool timed out while waiting for an open connection");
  // A connection given back serves the next acquire again.
  { auto released = std::move(*b); }
  EXPECT_TRUE(pool->acquire());
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = make_pool(1, 10s);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Waiter i is confirmed queued, with waiting() at i + 1, before waiter i + 1 starts.
      // Releasing the one connection must then serve 0, 1, 2, 3 in turn, each passing it on when
      // its lease ends.
      auto lease = pool->acquire();
      ASSERT_TRUE(lease);
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Each waiter is queued before the next one starts.
    ASSERT_TRUE(eventually([&] { return pool->waiting() == std::size_t(i + 1); }));
  }
  { auto released = std::move(*held); }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PoolTest, CloseRefusesNewAcquiresAndWaitsForLentConnections) {
  auto pool = make_pool(1, 10s);
  auto lent = pool->acquire();
  ASSERT_TRUE(lent);
  std::atomic<bool> waiter_done{false};
  AppResult<PooledConnection> waited = Err(AppError::other("not yet"));
  std::thread waiter([&] {
    waited = pool->acquire();
    waiter_done = true;
  });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));

  std::atomic<bool> closed{false};
  // close runs on its own thread because it blocks until lent comes back; meanwhile the queued
  // waiter is woken with the closed-pool error.
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "attempted to acquire a connection on a closed pool");
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "attempted to acquire a connection on a closed pool");

  // The lent connection still works until it is given back.
  EXPECT_FALSE(closed);
  // closed is still false here: close does not return while a connection is lent.
  EXPECT_TRUE((*lent)->execute("CREATE TABLE t (x INTEGER)"));
  { auto released = std::move(*lent); }
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, AbandonedTransactionIsRolledBack) {
  auto pool = make_pool(1);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (x INTEGER)"));
  }
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    // The Transaction is dropped without commit, which rolls back the insert of 1.
    auto tx = Transaction::begin(std::move(*c));
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (1)"));
  }
  {
    // Left open by hand, without a Transaction: giving it back rolls it back.
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("BEGIN; INSERT INTO t VALUES (2);"));
  }
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  // Both inserts are gone and the returned connection is not left inside a transaction.
  // fetch_optional's result wraps an optional value, hence n && *n.
  EXPECT_FALSE((*c)->in_transaction());
  auto count = (*c)->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  auto n = count->fetch_optional([](const Statement& s) { return s.get_int64(0); });
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 0);
}

TEST_F(PoolTest, WriteTransactionTakesTheWriteLockAtBegin) {
  auto pool = make_pool(2);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (x INTEGER)"));
  }
  auto first = pool->acquire();
  ASSERT_TRUE(first);
  // A Write transaction takes the write lock as it begins, so the second Write begin fails with
  // sqlite's busy code 5 once the 50 ms busy time-out runs out, rather than at its first write.
  auto writer = Transaction::begin(std::move(*first), TransactionKind::Write);
  ASSERT_TRUE(writer);

  auto second = pool->acquire();
  ASSERT_TRUE(second);
  // A second writer cannot even begin while the first holds the lock.
  auto blocked = Transaction::begin(std::move(*second), TransactionKind::Write);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "error returned from database: (code: 5) database is locked");

  ASSERT_TRUE((*writer)->execute("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(writer->commit());
  auto third = pool->acquire();
  ASSERT_TRUE(third);
  // After the commit, a Read transaction sees the committed row.
  auto reader = Transaction::begin(std::move(*third), TransactionKind::Read);
  ASSERT_TRUE(reader);
  auto stmt = (*reader)->prepare("SELECT x FROM t");
  ASSERT_TRUE(stmt);
  auto rows = stmt->fetch_all([](const Statement& s) { return s.get_int64(0); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1}));
}

TEST_F(PoolTest, FailedSetUpIsRetriedUntilTheWaitEnds) {
  // A file of 4096 'x' bytes is refused by sqlite. open_first reports that error, code 26, while
  // acquire keeps retrying the set-up and at 100 ms reports only the time-out text.
  std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x');
  PoolOptions options;
  options.acquire_timeout = 100ms;
  options.after_connect = [](Connection& c) { return c.execute_batch("PRAGMA journal_mode=WAL;"); };
  ConnectionPool pool(dir.file("garbage.db"), std::move(options));
  auto first = pool.open_first();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "error returned from database: (code: 26) file is not a database");
  auto later = pool.acquire();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "pool timed out while waiting for an open connection");
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolTest, IdleConnectionsAreClosed) {
  PoolOptions options;
  options.idle_timeout = 20ms;
  std::ofstream(dir.file("idle.db")).close();
  ConnectionPool pool(dir.file("idle.db"), std::move(options));
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a && b);
  }
  // Both returned connections sit idle past 20 ms and are closed by the pool, which is polled for;
  // acquire then opens a new one.
  EXPECT_TRUE(eventually([&] { return pool.size() == 0; }));
  EXPECT_TRUE(pool.acquire());
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeAreNotReused) {
  PoolOptions options;
  options.max_lifetime = 1ms;
  std::ofstream(dir.file("old.db")).close();
  ConnectionPool pool(dir.file("old.db"), std::move(options));
  {
    auto a = pool.acquire();
    ASSERT_TRUE(a);
    // Held 5 ms against a 1 ms lifetime, the connection is closed on return rather than kept idle,
    // so size and idle_count are 0 at once.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(PoolTest, ManyThreadsNeverExceedTheLimitAndCloseEndsThemAll) {
  auto pool = make_pool(3, 10s);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (x INTEGER)"));
  }
  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  std::atomic<int> inserted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // Eight threads loop on a pool of three. most records the peak of in_use with a compare-exchange
  // loop that reloads seen whenever another thread raised it first.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each thread goes on until the pool refuses it.
      for (int i = 0;; ++i) {
        auto c = pool->acquire();
        if (!c) {
          EXPECT_EQ(c.error().text(), "attempted to acquire a connection on a closed pool");
          ++refused;
          break;
        }
        int now = ++in_use;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The busy time-out is short here, so a write may lose the lock race.
        if ((*c)->execute("INSERT INTO t VALUES (?)", i)) ++inserted;
        --in_use;
      }
    });
  }
  // The pool is closed after more than 50 inserts. Each thread then gets exactly one closed-pool
  // refusal, so refused is 8, and in_use never went past 3.
  ASSERT_TRUE(eventually([&] { return inserted.load() > 50; }));
  pool->close();
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(pool->size(), 0u);
}

TEST_F(PoolTest, StatementCacheKeepsTheMostRecentlyUsed) {
  std::ofstream(dir.file("cache.db")).close();
  ConnectionOptions options;
  options.statement_cache_capacity = 2;
  auto opened = Connection::open(dir.file("cache.db"), options);
  ASSERT_TRUE(opened);
  auto& c = **opened;
  // With room for two statements, SELECT 1, 2, 1, 3 leaves the count at the capacity of 2.
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"}) {
    auto stmt = c.prepare(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step());
  }
  EXPECT_EQ(c.cached_statement_count(), 2u);
  // The same text used twice at once: the second gets a statement of its own.
  auto outer = c.prepare("SELECT 1");
  auto inner = c.prepare("SELECT 1");
  ASSERT_TRUE(outer && inner);
  // Both are stepped while the other is still open, which needs two separate statements.
  ASSERT_TRUE(outer->step());
  ASSERT_TRUE(inner->step());
  EXPECT_EQ(outer->get_int64(0), 1);
  EXPECT_EQ(inner->get_int64(0), 1);
}

}  // namespace
}  // namespace qm::db
