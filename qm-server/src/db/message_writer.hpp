#pragma once

// The one writer of new chat messages: a group commit. Messages queue
// without holding a store thread; the writer stores as many as are waiting
// in one transaction, each under a savepoint of its own so that one failing
// message fails alone, and hands every result over after the commit, in
// the order the messages were queued, which is their id order.
//
// Budget per message: one savepoint and its release (cached statements), the
// message's own statements, a share of one BEGIN and one COMMIT, one lock of
// the queue to join it and one to leave with the batch.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/app_error.hpp"
#include "db/pool.hpp"
#include "protocol/records.hpp"

namespace qm::db {

class Database;
struct NewMessage;

class MessageWriter {
 public:
  // Gets a message's result on the writer's thread, once the transaction
  // that holds it has ended; a stored message's results come in id order.
  using Done = std::function<void(AppResult<Message>)>;

  MessageWriter();
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  // Queues the message, timed now. True when no writer is running: the
  // caller must then run write_queued() on a thread that may block.
  bool queue(NewMessage message, Done done);

  // Writes what is queued, batch after batch, until the queue is empty. The
  // first wait for a connection is bounded as the calling store thread's
  // task says (runtime::BlockingPool::task_deadline()).
  //
  // When the database is locked (another process holds its write lock) a
  // batch fails with the store's error after one busy time-out; messages
  // queued while it waited fail with that error at once, since each batch
  // waiting out a time-out of its own after the one before would hold a
  // store thread for all of them in turn.
  void write_queued(Database& db);

  // Queues the message and blocks until its result is in, writing on the
  // calling thread when no writer is running.
  AppResult<Message> write_and_wait(Database& db, const NewMessage& message);

  // Fails everything queued with `error`, when no thread will write it.
  void abandon_queued(const AppError& error);

 private:
  struct Pending;
  using Results = std::vector<std::optional<AppResult<Message>>>;

  // Fills in every result still empty; the failure of the batch as a whole
  // (no connection, no transaction, no commit), if any.
  static std::optional<AppError> write_batch(Database& db, std::optional<PooledConnection>& connection,
                                             const std::vector<Pending>& batch, Results& results);

  std::mutex mutex_;
  std::vector<Pending> queue_;  // guarded by mutex_
  bool writing_ = false;        // guarded by mutex_
  // Busy failures of whole batches so far, and the last one's error: what a
  // message queued before it, but not written in it, fails with.
  std::uint64_t busy_failures_ = 0;    // guarded by mutex_
  std::optional<AppError> last_busy_;  // guarded by mutex_
};

}  // namespace qm::db
