#pragma once

#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "base/app_error.hpp"

namespace qm::db {

enum class TransactionKind {
  // BEGIN: for reads that must see one snapshot.
  Read,
  // BEGIN IMMEDIATE: takes the write lock up front (waiting up to the busy
  // time-out), because a deferred transaction that writes later can fail at
  // once under WAL when another writer got there first.
  Write,
};

// A transaction holding its connection from begin until commit or rollback.
// Destroying an open one rolls it back.
class Transaction {
 public:
  static AppResult<Transaction> begin(PooledConnection connection,
                                      TransactionKind kind = TransactionKind::Write);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() const { return *connection_; }
  Connection* operator->() const { return &*connection_; }

  // A failed commit rolls back, so the transaction is over either way.
  AppResult<void> commit();
  AppResult<void> rollback();

 private:
  explicit Transaction(PooledConnection connection) : connection_(std::move(connection)) {}

  PooledConnection connection_;
  bool open_ = true;
};

}  // namespace qm::db
