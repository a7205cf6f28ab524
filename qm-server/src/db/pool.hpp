#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "base/app_error.hpp"

namespace qm::db {

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

// The failure of an operation whose wait for a connection ran out.
AppError pool_timed_out_error();

struct PoolOptions {
  std::size_t max_connections = 10;
  // Longest wait of one acquire, opening new connections included.
  std::chrono::milliseconds acquire_timeout{30'000};
  // An idle connection unused this long is closed.
  std::chrono::milliseconds idle_timeout{600'000};
  // A connection this old is closed rather than reused.
  std::chrono::milliseconds max_lifetime{1'800'000};
  ConnectionOptions connection;
  // Run on every new connection before it is handed out; a connection whose
  // set-up fails is closed and never used.
  std::function<AppResult<void>(Connection&)> after_connect;
};

class ConnectionPool;

// A connection lent by the pool; destruction gives it back. A transaction
// still open on it is rolled back first, so an abandoned transaction never
// reaches the next borrower.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_; }

 private:
  friend class ConnectionPool;
  struct Core;
  struct Slot;
  PooledConnection(std::shared_ptr<Core> core, std::unique_ptr<Slot> slot);
  void give_back();

  std::shared_ptr<Core> core_;
  std::unique_ptr<Slot> slot_;
  Connection* connection_ = nullptr;
};

// At most `max_connections` SQLite connections to one file, opened on demand
// and none kept when idle for long. Waiters are served in arrival order.
// Acquiring blocks the calling thread: call it from a blocking pool.
class ConnectionPool {
 public:
  ConnectionPool(std::string path, PoolOptions options);
  // Closes the pool; every PooledConnection must have been given back.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Opens one connection now and keeps it idle, failing at once with the
  // reason when it cannot be opened or set up.
  AppResult<void> open_first();

  // A connection, waiting up to `acquire_timeout` (kPoolTimedOut), or
  // kPoolClosed at once after close(). On a thread of a blocking pool with a
  // queue limit, the first acquire of a task waits at most until the task's
  // deadline (BlockingPool::task_deadline()), and fails at once when it has
  // passed.
  AppResult<PooledConnection> acquire();

  // Refuses new acquires, closes idle connections at once and the lent ones
  // as they come back, and returns when all are closed.
  void close();

  bool is_closed() const;
  // Connections open now (lent, idle or being opened).
  std::size_t size() const;
  std::size_t idle_count() const;
  // Acquires queued for a connection.
  std::size_t waiting() const;
  const PoolOptions& options() const;

 private:
  std::shared_ptr<PooledConnection::Core> core_;
};

}  // namespace qm::db
