#include "logging/log_file_output.hpp"

#include <cstdio>

namespace qm::log {

bool LineQueue::try_push(std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) return false;
    was_empty = entries_.empty();
    entries_.emplace_back(std::move(line));
  }
  // The writer only ever waits on an empty queue: waking it for every line
  // would cost each emitting thread a system call.
  if (was_empty) readable_.notify_one();
  return true;
}

bool LineQueue::push_stop(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    ++stop_waiters_;
    const bool room = writable_.wait_for(lock, limit, [&] { return entries_.size() < capacity_; });
    --stop_waiters_;
    if (!room) return false;
    entries_.emplace_back(std::nullopt);
  }
  readable_.notify_one();
  return true;
}

std::optional<std::string> LineQueue::pop() {
  std::optional<std::string> entry;
  bool wake_stopper;
  {
    std::unique_lock lock(mutex_);
    readable_.wait(lock, [&] { return !entries_.empty(); });
    entry = std::move(entries_.front());
    entries_.pop_front();
    wake_stopper = stop_waiters_ > 0;
  }
  if (wake_stopper) writable_.notify_one();
  return entry;
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

LogFileOutput::LogFileOutput(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

std::shared_ptr<LogFileOutput> LogFileOutput::start(RotatingLogWriter writer,
                                                    std::size_t capacity) {
  auto shared = std::make_shared<Shared>(capacity);
  // The thread keeps its own share: a writer that misses the stop deadline
  // may still be running when the output is gone.
  std::thread thread(
      [shared, writer = std::move(writer)]() mutable { run_writer(*shared, std::move(writer)); });
  return std::shared_ptr<LogFileOutput>(new LogFileOutput(std::move(shared), std::move(thread)));
}

LogFileOutput::~LogFileOutput() {
  if (thread_.joinable()) thread_.detach();
}

void LogFileOutput::run_writer(Shared& shared, RotatingLogWriter writer) {
  while (auto line = shared.queue.pop()) {
    // A failed write loses that line only; the next one is tried as usual.
    (void)write_log_bytes(writer, *line);
  }
  {
    RotatingLogWriter closing = std::move(writer);  // closes the live file
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.finished = true;
  }
  shared.finished_signal.notify_all();
}

void LogFileOutput::submit(std::string line) {
  if (stopped_.load(std::memory_order_acquire)) return;
  (void)shared_->queue.try_push(std::move(line));
}

void LogFileOutput::stop() {
  if (stopped_.exchange(true)) return;
  if (!shared_->queue.push_stop(std::chrono::milliseconds(100))) {
    std::fputs(
        "Failed to send shutdown signal to logging worker. Error: the log queue stayed full for "
        "100 ms\n",
        stdout);
    std::fflush(stdout);
    return;
  }
  std::unique_lock lock(shared_->mutex);
  const bool finished = shared_->finished_signal.wait_for(lock, std::chrono::seconds(1),
                                                          [&] { return shared_->finished; });
  lock.unlock();
  if (finished && thread_.joinable()) thread_.join();
}

}  // namespace qm::log
