// The background checkpointer of the write-ahead log (see wal_checkpointer.hpp).

#include "db/wal_checkpointer.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <exception>
#include <utility>

#include "logging/log.hpp"

namespace qm::db {

WalCheckpointer::WalCheckpointer(std::string path, ConnectionOptions connection, Options options)
    : path_(std::move(path)), connection_options_(connection), options_(options) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "qm-checkpoint");
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::watch_commits(Connection& connection) {
  sqlite3_commit_hook(connection.handle(), &WalCheckpointer::on_commit, this);
}

// Runs inside every commit, on the committing thread, before the commit is
// written: it only asks. The round waits out the interval first, by which
// time this commit is in the log.
int WalCheckpointer::on_commit(void* self) {
  auto* me = static_cast<WalCheckpointer*>(self);
  if (!me->wanted_.load(std::memory_order_relaxed) && !me->wanted_.exchange(true, std::memory_order_acq_rel)) {
    std::lock_guard lock(me->mutex_);
    me->wake_.notify_one();
  }
  return 0;  // go on with the commit
}

void WalCheckpointer::stop() {
  std::lock_guard serial(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::run() {
  try {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || wanted_.load(std::memory_order_acquire); });
      // Commits gather for an interval: one round copies all of them.
      if (!stopping_) wake_.wait_for(lock, options_.interval, [&] { return stopping_; });
      if (stopping_) break;
      wanted_.store(false, std::memory_order_release);
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  } catch (const std::exception& e) {
    QM_ERROR(log::kDb, "The write-ahead log checkpointer stopped: {}", e.what());
  } catch (...) {
    QM_ERROR(log::kDb, "The write-ahead log checkpointer stopped: unknown exception");
  }
  // The writers' own automatic checkpoint, and the last connection's close,
  // still copy the log into the file.
  connection_.reset();
}

void WalCheckpointer::checkpoint() {
  for (int round = 0; round <= options_.catch_up_rounds; ++round) {
    auto complete = checkpoint_once();
    if (!complete) {
      // The log keeps every page a failed checkpoint did not copy: nothing
      // is lost, and the next round (on a new connection) tries again.
      if (!failing_) {
        QM_WARN(log::kDb, "Checkpoint of the write-ahead log failed: {}", complete.error().text());
      } else {
        QM_DEBUG(log::kDb, "Checkpoint of the write-ahead log failed: {}", complete.error().text());
      }
      failing_ = true;
      connection_.reset();
      return;
    }
    if (failing_) QM_INFO(log::kDb, "Checkpoints of the write-ahead log succeed again");
    failing_ = false;
    rounds_.fetch_add(1, std::memory_order_acq_rel);
    if (*complete) {
      complete_rounds_.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
}

AppResult<bool> WalCheckpointer::checkpoint_once() {
  if (!connection_) {
    auto opened = Connection::open(path_, connection_options_);
    if (!opened) return Err(std::move(opened).error());
    // A first read finds the file in WAL mode and opens the log; a
    // checkpoint on a connection that never read reports no log at all.
    if (auto read = (*opened)->execute_batch("SELECT 1 FROM sqlite_master LIMIT 1"); !read) {
      return Err(std::move(read).error());
    }
    connection_ = std::move(*opened);
  }
  auto statement = connection_->prepare("PRAGMA wal_checkpoint(PASSIVE)");
  if (!statement) return Err(std::move(statement).error());
  struct Outcome {
    bool busy;
    std::int64_t log_frames;
    std::int64_t copied_frames;
  };
  auto row = statement->fetch_optional([](const Statement& r) {
    return Outcome{r.get_int64(0) != 0, r.get_int64(1), r.get_int64(2)};
  });
  if (!row) return Err(std::move(row).error());
  if (!*row) return false;
  // Busy: another connection's checkpoint is under way; it ends the log's
  // copy, or this thread's next round does.
  return !(*row)->busy && (*row)->copied_frames >= (*row)->log_frames;
}

}  // namespace qm::db
