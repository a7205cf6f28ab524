/*
 * Runs a pooled connection inside one SQLite transaction: begin issues BEGIN or BEGIN IMMEDIATE,
 * and commit or rollback ends it. The destructor rolls back only while open_ is set, so a finished
 * or moved-from transaction does nothing when destroyed.
 */
#include "db/transaction.hpp"

namespace qm::db {

AppResult<Transaction> Transaction::begin(PooledConnection connection, TransactionKind kind) {
  // Prepared once per connection (its statement cache), not parsed anew by
  // every transaction.
  auto begun = connection->execute(kind == TransactionKind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return Err(std::move(begun).error());
  return Transaction(std::move(connection));
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::move(other.connection_)), open_(other.open_) {
  other.open_ = false;
}

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

AppResult<void> Transaction::commit() {
  // Cleared first, so after a failed commit the rollback below ends the transaction and the
  // destructor does not roll back again.
  open_ = false;
  auto committed = connection_->execute("COMMIT");
  if (committed) return {};
  (void)rollback();
  return Err(std::move(committed).error());
}

AppResult<void> Transaction::rollback() {
  open_ = false;
  // Skipped when SQLite already left the transaction itself, where a ROLLBACK would only fail.
  if (!connection_->in_transaction()) return {};
  auto rolled_back = connection_->execute("ROLLBACK");
  if (!rolled_back) return Err(std::move(rolled_back).error());
  return {};
}

}  // namespace qm::db
