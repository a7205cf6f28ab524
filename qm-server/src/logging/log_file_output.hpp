#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logging/rotating_log_writer.hpp"

namespace qm::log {

// Bounded queue of finished lines from any thread to the one writer. A line
// that finds it full is dropped, so logging never waits for the disk.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full: the line is dropped.
  bool try_push(std::string line);
  // Queues the stop marker, waiting at most `limit` for room.
  bool push_stop(std::chrono::milliseconds limit);
  // Waits for the next entry; nothing is the stop marker.
  std::optional<std::string> pop();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<std::optional<std::string>> entries_;
  int stop_waiters_ = 0;
};

// The file side of logging: the queue and the writer thread that owns the
// RotatingLogWriter.
class LogFileOutput {
 public:
  // Starts the writer thread; throws std::system_error when it cannot start.
  static std::shared_ptr<LogFileOutput> start(RotatingLogWriter writer, std::size_t capacity);
  ~LogFileOutput();

  // Queues a line unless the queue is full or the output has been stopped.
  void submit(std::string line);
  // Queues the stop marker (waiting at most 100 ms for room), then waits at
  // most 1 s for the writer to reach it, which closes the file.
  void stop();

  LineQueue& queue() { return shared_->queue; }

 private:
  struct Shared {
    explicit Shared(std::size_t capacity) : queue(capacity) {}
    LineQueue queue;
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
  };
  LogFileOutput(std::shared_ptr<Shared> shared, std::thread thread);
  static void run_writer(Shared& shared, RotatingLogWriter writer);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qm::log
