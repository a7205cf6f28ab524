#include "db/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "db/hot_values.hpp"
#include "db/schema.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/processors.hpp"

namespace qm::db {
namespace {

AppResult<void> set_up_connection(Connection& connection) {
  for (auto statement : kConnectionSetup) {
    auto done = connection.execute_batch(statement);
    if (!done) return done;
  }
  return {};
}

std::size_t hashing_threads() {
  return std::clamp<std::size_t>(runtime::usable_processors() / 2, 1, 4);
}

std::string system_error_text(int error) { return std::system_category().message(error); }

// Creates the database file, and its folder, when nothing is at `path`.
AppResult<void> create_database_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  auto parent = path.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Err(AppError::database("Failed to create database directory: " + ec.message()));
  }
  // Owner-only: the file holds password hashes and the signing secret.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(AppError::database("Failed to create database file: " + system_error_text(errno)));
  ::close(fd);
  return {};
}

}  // namespace

Database::Database(std::filesystem::path drive_root, std::filesystem::path database_path,
                   std::unique_ptr<ConnectionPool> pool, std::size_t permission_cache_capacity,
                   std::shared_ptr<const TableWatch> user_list_watch,
                   std::shared_ptr<const TableWatch> ip_ban_watch,
                   std::shared_ptr<WalCheckpointer> checkpointer)
    : drive_root_(std::move(drive_root)),
      database_path_(std::move(database_path)),
      checkpointer_(std::move(checkpointer)),
      pool_(std::move(pool)),
      user_list_watch_(std::move(user_list_watch)),
      ip_ban_cache_(std::make_unique<IpBanCache>(std::move(ip_ban_watch))),
      permission_cache_(std::make_unique<PermissionCache>(permission_cache_capacity)),
      private_channels_(std::make_unique<PrivateChannelSet>()),
      user_access_cache_(std::make_unique<UserAccessCache>(permission_cache_capacity)),
      hot_values_(std::make_unique<HotValues>()),
      hashing_pool_(std::make_unique<runtime::BlockingPool>(hashing_threads(), "qm-hash")),
      // One thread per connection: an operation seldom waits for the pool.
      // When statements hold them all (waiting out a lock another process
      // holds), the wait for a thread is the wait for a connection, and ends
      // as that one does.
      blocking_pool_(std::make_unique<runtime::BlockingPool>(pool_->options().max_connections, "qm-db",
                                                             pool_->options().acquire_timeout)) {}

Database::~Database() = default;

AppResult<Transaction> Database::begin(TransactionKind kind) {
  auto connection = acquire();
  if (!connection) return Err(std::move(connection).error());
  return Transaction::begin(std::move(*connection), kind);
}

void Database::close() {
  // First, so that its round under way ends before the pool's last
  // connection closes and copies what is left of the log.
  checkpointer_->stop();
  pool_->close();
}

PoolOptions default_pool_options() { return PoolOptions{}; }

AppResult<std::shared_ptr<Database>> open_database(std::string_view db_path, std::string_view drive_dir,
                                                   std::size_t permission_cache_size,
                                                   PoolOptions pool_options) {
  if (db_path.find('\0') != std::string_view::npos) {
    return Err(AppError::database("invalid database path: it holds a NUL character"));
  }
  std::filesystem::path path{std::string(db_path)};
  if (auto created = create_database_file(path); !created) return Err(std::move(created).error());

  if (!pool_options.after_connect) pool_options.after_connect = set_up_connection;
  // Every connection reports its changes to the user list's tables, so the
  // list can be kept between its changes (see user_list_watch()).
  auto user_list_watch = std::make_shared<TableWatch>(std::vector<std::string>{"users", "user_groups", "group_memberships"});
  // And to the address bans, whose check every new connection makes.
  auto ip_ban_watch = std::make_shared<TableWatch>(std::vector<std::string>{"ip_bans"});
  auto checkpointer = std::make_shared<WalCheckpointer>(std::string(db_path), pool_options.connection,
                                                        WalCheckpointer::Options{});
  pool_options.after_connect = [set_up = std::move(pool_options.after_connect), user_list_watch, ip_ban_watch,
                                checkpointer](Connection& connection) -> AppResult<void> {
    connection.watch(user_list_watch);
    connection.watch(ip_ban_watch);
    checkpointer->watch_commits(connection);
    return set_up(connection);
  };
  auto pool = std::make_unique<ConnectionPool>(std::string(db_path), std::move(pool_options));
  // The first connection fails with SQLite's own reason (a file that is not
  // a database among them) instead of retrying until the pool's time-out.
  if (auto first = pool->open_first(); !first) return Err(std::move(first).error());

  {
    auto connection = pool->acquire();
    if (!connection) return Err(std::move(connection).error());
    if (auto schema = (*connection)->execute_batch(kSchema); !schema) {
      return Err(std::move(schema).error());
    }
    for (auto migration : kMigrations) (void)(*connection)->execute_batch(migration);
    for (auto pragma : kOpeningPragmas) (void)(*connection)->execute_batch(pragma);
  }

  std::size_t capacity = permission_cache_size == 0 ? 1000 : permission_cache_size;
  return std::make_shared<Database>(std::filesystem::path{std::string(drive_dir)}, std::move(path),
                                    std::move(pool), capacity, std::move(user_list_watch),
                                    std::move(ip_ban_watch), std::move(checkpointer));
}

}  // namespace qm::db
