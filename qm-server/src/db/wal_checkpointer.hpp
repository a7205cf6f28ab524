#pragma once

// The background checkpointer of the write-ahead log: a thread with a
// connection of its own that copies committed pages into the database file
// while writers go on. The writers' own automatic checkpoint runs inside a
// commit, on the committing thread, with two fsyncs: on the chat message
// writer it held every message queued behind it for 8 ms to over 100 ms. It
// stays set on every connection as the fallback when this thread falls
// behind (a reader holding an old snapshot, a failing checkpoint), and under
// steady writes, where no round catches up with the commits made while it
// ran: the log is reset only when a writer finds it wholly copied, so there
// the writers' checkpoint resets it every 40,000 pages (see schema.hpp).
// When writes pause long enough for a round to copy the whole log, the next
// writer resets it instead.
//
// A commit on any store connection asks for a round; a round runs at most
// once per interval while commits keep coming, and none while the store is
// idle. A round is a passive checkpoint (it waits for no reader and no
// writer), repeated a few times at once while commits made during it left
// the log not fully copied: the log is reset only after a round that copied
// all of it.
//
// Budget per commit: one atomic load in the commit hook; one lock and wake-up
// for the first commit after a round.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/sqlite.hpp"

namespace qm::db {

class WalCheckpointer {
 public:
  struct Options {
    // Commits that come in this long after a round wait for the next one.
    std::chrono::milliseconds interval{100};
    // Rounds run at once after one that left the log partly copied.
    int catch_up_rounds = 4;
  };

  // Starts the thread; the connection is opened at the first round.
  WalCheckpointer(std::string path, ConnectionOptions connection, Options options);
  // Stops it (see stop()).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Makes every commit on `connection` ask for a round. Replaces a commit
  // hook set before (set-up that installs one of its own runs after it).
  // This object must outlive the connection: open_database keeps it in the
  // pool's connection set-up, which lives as long as any connection.
  void watch_commits(Connection& connection);

  // Lets a round under way end, then joins the thread and closes its
  // connection; later commits ask for nothing. Idempotent.
  void stop();

  // Rounds that ran without failing, and those of them after which the log
  // was copied completely (the next writer resets it).
  std::uint64_t rounds() const noexcept { return rounds_.load(std::memory_order_acquire); }
  std::uint64_t complete_rounds() const noexcept { return complete_rounds_.load(std::memory_order_acquire); }

 private:
  static int on_commit(void* self);
  void run();
  // One round and its catch-up rounds.
  void checkpoint();
  // One passive checkpoint; whether it copied the whole log.
  AppResult<bool> checkpoint_once();

  const std::string path_;
  const ConnectionOptions connection_options_;
  const Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> wanted_{false};
  bool stopping_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> rounds_{0};
  std::atomic<std::uint64_t> complete_rounds_{0};
  std::unique_ptr<Connection> connection_;  // the thread's own
  bool failing_ = false;                    // the thread's own: the last round failed
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace qm::db
