// The group commit of new chat messages (see message_writer.hpp).

#include "db/message_writer.hpp"

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "db/database.hpp"
#include "db/messages.hpp"
#include "logging/log.hpp"

namespace qm::db {

// created at queue time; busy_seen is the count of busy failures when it was queued.
struct MessageWriter::Pending {
  NewMessage message;
  DateTime now;
  std::uint64_t busy_seen = 0;
  Done done;
};

namespace {

// The message's rows under a savepoint of their own: kept when all were
// written, undone otherwise. When even the undoing fails the whole
// transaction goes, so that a message reported failed is never committed.
AppResult<Message> write_under_savepoint(Connection& connection, const NewMessage& message, DateTime now) {
  // Nested inside the batch's BEGIN IMMEDIATE, so a failing message undoes only its own rows and
  // the batch goes on.
  if (auto marked = connection.execute("SAVEPOINT chat_message"); !marked) return Err(std::move(marked).error());
  AppResult<Message> written = insert_message(connection, message, now);
  if (written) {
    auto kept = connection.execute("RELEASE chat_message");
    if (kept) return written;
    // A failed release turns the success into that error and falls through to the undo.
    written = Err(std::move(kept).error());
  }
  // Only when the transaction survived: after SQLite has rolled it all back, there is no savepoint
  // to return to.
  if (connection.in_transaction()) {
    auto undone = connection.execute("ROLLBACK TO chat_message");
    if (undone) undone = connection.execute("RELEASE chat_message");
    // Ends the transaction, so write_batch sees in_transaction false and fails the messages
    // already written.
    if (!undone) (void)connection.execute_batch("ROLLBACK");
  }
  return written;
}

}  // namespace

MessageWriter::MessageWriter() = default;
MessageWriter::~MessageWriter() = default;

bool MessageWriter::queue(NewMessage message, Done done) {
  // The timestamp is taken here, so a message's time is when it was queued, not when its batch
  // commits.
  Pending pending{std::move(message), DateTime::now(), 0, std::move(done)};
  std::lock_guard lock(mutex_);
  // If a busy failure is counted after this, the message is failed with that error without being
  // tried. Example: busy_seen 2, the running batch fails busy and the count becomes 3, so 2 != 3
  // fails it.
  pending.busy_seen = busy_failures_;
  queue_.push_back(std::move(pending));
  // Returns true only to the caller that must now run write_queued. writing_ stays set until that
  // run finds the queue empty.
  if (writing_) return false;
  writing_ = true;
  return true;
}

std::optional<AppError> MessageWriter::write_batch(Database& db, std::optional<PooledConnection>& connection,
                                                   const std::vector<Pending>& batch, Results& results) {
  // Sets only empty results, so busy failures and per-message errors already recorded stay as they
  // are.
  auto fail_rest = [&](const AppError& error) {
    for (auto& result : results)
      if (!result) result.emplace(Err(error));
  };
  // Acquired only when the run's first batch needs it; later batches reuse it.
  if (!connection) {
    auto acquired = db.acquire();
    if (!acquired) {
      fail_rest(acquired.error());
      return std::move(acquired).error();
    }
    connection.emplace(std::move(*acquired));
  }
  Connection& store = **connection;
  // BEGIN IMMEDIATE: a deferred transaction that writes later can fail at
  // once under WAL when another writer got there first.
  if (auto begun = store.execute_batch("BEGIN IMMEDIATE"); !begun) {
    fail_rest(begun.error());
    return std::move(begun).error();
  }
  std::vector<std::size_t> stored;
  stored.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Skips messages already failed by the busy check in write_queued.
    if (results[i]) continue;
    AppResult<Message> written = write_under_savepoint(store, batch[i].message, batch[i].now);
    if (written) {
      stored.push_back(i);
      results[i].emplace(std::move(written));
      continue;
    }
    AppError error = written.error();
    results[i].emplace(std::move(written));
    // While the transaction is still open, a single failure leaves the other messages to continue.
    if (!store.in_transaction()) {
      // SQLite rolled the whole transaction back (a full disk, an I/O
      // error): the messages written before this one went with it.
      for (std::size_t j : stored) results[j].emplace(Err(error));
      fail_rest(error);
      return error;
    }
  }
  auto committed = store.execute_batch("COMMIT");
  if (!committed) {
    // Every stored message becomes the commit error; messages that failed on their own keep their
    // own errors.
    if (store.in_transaction()) (void)store.execute_batch("ROLLBACK");
    for (std::size_t j : stored) results[j].emplace(Err(committed.error()));
    return std::move(committed).error();
  }
  return std::nullopt;
}

void MessageWriter::write_queued(Database& db) {
  // One connection for every batch of this run, given back when the queue
  // is empty.
  std::optional<PooledConnection> connection;
  std::vector<Pending> batch;
  // Messages queued while a batch is being written make up the next batch; the loop ends only when
  // the queue is empty.
  for (;;) {
    batch.clear();
    std::uint64_t failures = 0;
    std::optional<AppError> busy;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      // Takes the whole queue and leaves queue_ empty for new arrivals; the batch's old entries
      // were cleared at the loop's top.
      batch.swap(queue_);
      failures = busy_failures_;
      busy = last_busy_;
    }
    Results results(batch.size());
    try {
      bool any = false;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].busy_seen != failures) {
          results[i].emplace(Err(*busy));
        } else {
          any = true;
        }
      }
      // When every message was already failed, no connection or transaction is used.
      if (any) {
        auto failed = write_batch(db, connection, batch, results);
        // Only Busy is counted and kept; other errors do not fail later messages.
        if (failed && failed->code() == AppError::Code::Busy) {
          std::lock_guard lock(mutex_);
          ++busy_failures_;
          last_busy_ = std::move(*failed);
        }
      }
    } catch (const std::exception& e) {
      QM_ERROR(log::kDb, "Chat message writer failed: {}", e.what());
      for (auto& result : results)
        if (!result) result.emplace(Err(AppError::database(e.what())));
      // Dropped after an exception, so the next batch acquires a fresh connection.
      connection.reset();
    } catch (...) {
      QM_ERROR(log::kDb, "Chat message writer failed: unknown exception");
      for (auto& result : results)
        if (!result) result.emplace(Err(AppError::database("unknown exception")));
      connection.reset();
    }
    // Callbacks run outside the lock, after every result has been set by one of the paths above.
    // One throwing callback is logged and the rest still run.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      try {
        batch[i].done(std::move(*results[i]));
      } catch (const std::exception& e) {
        QM_ERROR(log::kDb, "Handing over a stored chat message failed: {}", e.what());
      } catch (...) {
        QM_ERROR(log::kDb, "Handing over a stored chat message failed: unknown exception");
      }
    }
  }
}

AppResult<Message> MessageWriter::write_and_wait(Database& db, const NewMessage& message) {
  // Shared so that every copy of the callback reaches the same promise.
  auto promise = std::make_shared<std::promise<AppResult<Message>>>();
  std::future<AppResult<Message>> result = promise->get_future();
  Done done = [promise](AppResult<Message> outcome) { promise->set_value(std::move(outcome)); };
  // The caller that became the writer drains the queue on its own thread, other callers' messages
  // included. Any other caller blocks until a writer hands over its result.
  if (queue(message, std::move(done))) write_queued(db);
  return result.get();
}

void MessageWriter::abandon_queued(const AppError& error) {
  std::vector<Pending> abandoned;
  {
    std::lock_guard lock(mutex_);
    abandoned.swap(queue_);
    // Cleared so that the next queue call starts a new writer.
    writing_ = false;
  }
  // Each abandoned message gets the error, outside the lock.
  for (auto& pending : abandoned) pending.done(Err(error));
}

}  // namespace qm::db
