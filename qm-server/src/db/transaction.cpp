#include "db/transaction.hpp"

namespace qm::db {

AppResult<Transaction> Transaction::begin(PooledConnection connection, TransactionKind kind) {
  auto begun = connection->execute_batch(kind == TransactionKind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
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
  open_ = false;
  auto committed = connection_->execute_batch("COMMIT");
  if (!committed && connection_->in_transaction()) (void)connection_->execute_batch("ROLLBACK");
  return committed;
}

AppResult<void> Transaction::rollback() {
  open_ = false;
  if (!connection_->in_transaction()) return {};
  return connection_->execute_batch("ROLLBACK");
}

}  // namespace qm::db
