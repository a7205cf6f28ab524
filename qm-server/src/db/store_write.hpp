#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/permissions.hpp"
#include "db/user_access.hpp"
#include "db/sqlite.hpp"
#include "base/app_error.hpp"

namespace qm::db {

// One write of the store on one connection, usually inside a transaction,
// and the users whose grants it changes: their cached grants are dropped
// once the write is stored, never before, so that no check can load and
// keep the grants of before the change.
class StoreWrite {
 public:
  explicit StoreWrite(Connection& connection)
      : connection_(connection), in_transaction_(connection.in_transaction()) {}
  StoreWrite(const StoreWrite&) = delete;
  StoreWrite& operator=(const StoreWrite&) = delete;

  Connection& connection() const { return connection_; }

  void grants_changed(std::int64_t user_id);
  // Each user once, in the order first noted.
  const std::vector<std::int64_t>& users_with_changed_grants() const { return changed_; }
  // The account was created or deleted, or its token version or ban changed.
  void account_changed(std::int64_t user_id);
  const std::vector<std::int64_t>& changed_accounts() const { return changed_accounts_; }

  // For a failure that the operation goes on after. Some failures make
  // SQLite roll the whole transaction back; what followed would then be
  // stored piecemeal, so the failure ends the write after all.
  AppResult<void> go_on_after(const AppError& failure) const;

 private:
  Connection& connection_;
  bool in_transaction_;
  std::vector<std::int64_t> changed_;
  std::vector<std::int64_t> changed_accounts_;
};

// Runs f(StoreWrite&) in a write transaction, commits when f succeeds, and
// then, with the connection given back, drops the cached grants and account
// entries f noted.
// f returns an AppResult; its failure rolls everything back.
template <class F>
auto write_in_transaction(Database& db, F f) -> std::invoke_result_t<F&, StoreWrite&> {
  using R = std::invoke_result_t<F&, StoreWrite&>;
  std::vector<std::int64_t> changed, accounts;
  R result = [&]() -> R {
    auto transaction = db.begin();
    if (!transaction) return Err(std::move(transaction).error());
    StoreWrite write(transaction->connection());
    R written = f(write);
    if (!written) return written;
    if (auto committed = transaction->commit(); !committed) return Err(std::move(committed).error());
    changed = write.users_with_changed_grants();
    accounts = write.changed_accounts();
    return written;
  }();
  for (std::int64_t user_id : changed) invalidate_permission_cache(db, user_id);
  for (std::int64_t user_id : accounts) invalidate_user_access(db, user_id);
  return result;
}

// The name to show for an account, read on `connection` (so that a row
// written by its open transaction is seen): the display name when set, else
// the username, else "ID <id>".
std::string display_name_on(Connection& connection, std::int64_t user_id);

}  // namespace qm::db
