#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <type_traits>

#include "db/permission_cache.hpp"
#include "db/pool.hpp"
#include "db/ip_ban_cache.hpp"
#include "db/message_writer.hpp"
#include "db/private_channels.hpp"
#include "db/sqlite.hpp"
#include "db/table_watch.hpp"
#include "db/transaction.hpp"
#include "db/user_access.hpp"
#include "db/wal_checkpointer.hpp"
#include "base/app_error.hpp"

namespace qm::runtime {
class BlockingPool;
}

namespace qm::db {

class HotValues;

// The one handle to the store, shared by reference count from start-up to
// shut-down. Store operations are plain functions over it that block while
// they run: call them on its blocking pool (db/run.hpp), never on a thread
// that serves the network.
class Database {
 public:
  Database(std::filesystem::path drive_root, std::filesystem::path database_path,
           std::unique_ptr<ConnectionPool> pool, std::size_t permission_cache_capacity,
           std::shared_ptr<const TableWatch> user_list_watch, std::shared_ptr<const TableWatch> ip_ban_watch,
           std::shared_ptr<WalCheckpointer> checkpointer);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The Server Drive root and the database file, exactly as configured.
  const std::filesystem::path& drive_root() const noexcept { return drive_root_; }
  const std::filesystem::path& database_path() const noexcept { return database_path_; }

  ConnectionPool& pool() noexcept { return *pool_; }
  // Copies the write-ahead log into the file beside the writers, so that
  // their commits do not (see wal_checkpointer.hpp).
  const WalCheckpointer& checkpointer() const noexcept { return *checkpointer_; }
  // Moves after every committed change to users, groups or memberships:
  // what a copy of the user list (get_all_users) is checked against.
  const TableWatch& user_list_watch() const noexcept { return *user_list_watch_; }
  // The address-ban check's answers, kept until ip_bans changes.
  IpBanCache& ip_ban_cache() noexcept { return *ip_ban_cache_; }
  PermissionCache& permission_cache() noexcept { return *permission_cache_; }
  PrivateChannelSet& private_channels() noexcept { return *private_channels_; }
  // Token versions and bans, by user; as many users as the permission cache.
  UserAccessCache& user_access_cache() noexcept { return *user_access_cache_; }
  // Settings and slow-mode delays kept in memory between their changes.
  HotValues& hot_values() noexcept { return *hot_values_; }
  // The one writer of new messages. When two writers meet, SQLite's busy
  // handler sleeps a millisecond or more, and each transaction of its own
  // pays a commit: one writer storing what waits in one transaction keeps
  // both out of every chat message's latency.
  MessageWriter& message_writer() noexcept { return message_writer_; }
  // The threads that store operations run on.
  runtime::BlockingPool& blocking_pool() noexcept { return *blocking_pool_; }
  // A few threads for password hashing, each run of which takes tens of
  // milliseconds and 19 MiB: apart from the statements, which must not wait
  // behind it, and bounded, so that a burst of log-ins cannot exhaust memory.
  runtime::BlockingPool& hashing_pool() noexcept { return *hashing_pool_; }

  // Moves after every change the server itself makes to the drive (a folder
  // made, an item deleted or renamed, a file uploaded), whether or not it
  // succeeded: what a kept drive listing is checked against, so that a
  // client that writes and then lists sees its write without waiting for the
  // file system's own notice of it.
  std::uint64_t drive_writes() const noexcept { return drive_writes_.load(std::memory_order_acquire); }
  // Called once the change is made, before its caller is answered.
  void drive_written() noexcept { drive_writes_.fetch_add(1, std::memory_order_acq_rel); }

  // A connection for the statements of one operation; give it back (let it
  // go out of scope) as soon as they have run.
  AppResult<PooledConnection> acquire() { return pool_->acquire(); }

  // A transaction on a connection of its own.
  AppResult<Transaction> begin(TransactionKind kind = TransactionKind::Write);

  // f(Connection&) on a borrowed connection; f returns an AppResult.
  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F&, Connection&> {
    auto connection = acquire();
    if (!connection) return Err(std::move(connection).error());
    return f(**connection);
  }

  // Stops the checkpointer, refuses further connections and waits until
  // those in use are given back and closed; the last one closed copies the
  // log into the file. Every later operation fails with kPoolClosed.
  void close();

 private:
  std::filesystem::path drive_root_;
  std::filesystem::path database_path_;
  // Shared with the pool's connection set-up, which hands it every new
  // connection's commits.
  std::shared_ptr<WalCheckpointer> checkpointer_;
  std::unique_ptr<ConnectionPool> pool_;
  std::shared_ptr<const TableWatch> user_list_watch_;
  std::unique_ptr<IpBanCache> ip_ban_cache_;
  std::unique_ptr<PermissionCache> permission_cache_;
  std::unique_ptr<PrivateChannelSet> private_channels_;
  std::unique_ptr<UserAccessCache> user_access_cache_;
  std::unique_ptr<HotValues> hot_values_;
  // Before the blocking pool, whose tasks write with it.
  MessageWriter message_writer_;
  std::atomic<std::uint64_t> drive_writes_{0};
  std::unique_ptr<runtime::BlockingPool> hashing_pool_;
  // Last, so that it is joined first, while everything its tasks use lives.
  std::unique_ptr<runtime::BlockingPool> blocking_pool_;
};

// Where a read runs: on a connection of its own from the pool, or on one
// the caller holds, so that several reads share the caller's transaction
// (one snapshot, one read lock taken and given back instead of one per
// statement). A caller that holds a connection must not take a second one
// from the pool meanwhile: with every store thread holding one, the second
// would wait out the pool's time-out.
class ConnectionSource {
 public:
  ConnectionSource(Database& db) : db_(&db) {}
  ConnectionSource(Connection& connection) : held_(&connection) {}

  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F&, Connection&> {
    if (held_ != nullptr) return f(*held_);
    return db_->with_connection(f);
  }

 private:
  Database* db_ = nullptr;
  Connection* held_ = nullptr;
};

// The pool settings every store connection uses; open_database fills in the
// connection set-up when `after_connect` is empty.
PoolOptions default_pool_options();

// A single statement on a connection of its own, outside any transaction.
template <class... Args>
AppResult<void> execute_alone(Database& db, std::string_view sql, const Args&... args) {
  return db.with_connection([&](Connection& connection) -> AppResult<void> {
    auto done = connection.execute(sql, args...);
    if (!done) return Err(std::move(done).error());
    return {};
  });
}

// Creates the file (and its folder) when missing, opens the pool with one
// connection, brings the schema up to date and returns the handle.
// `permission_cache_size` 0 means 1000.
AppResult<std::shared_ptr<Database>> open_database(std::string_view db_path,
                                                   std::string_view drive_dir,
                                                   std::size_t permission_cache_size,
                                                   PoolOptions pool_options = default_pool_options());

}  // namespace qm::db
