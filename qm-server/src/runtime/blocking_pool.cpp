#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace qm::runtime {

namespace {

// A thread that finds the queue empty polls it this long before it sleeps,
// and at most this many threads of a pool poll at once. Under a stream of
// short jobs (a request's file-system calls or statement), the next job is
// taken by a polling thread: the poster wakes nobody, and the worker does
// not sleep and wake again. Waking a sleeping thread costs a futex call on
// each side and a context switch, more than most of these jobs themselves.
//
// Polling pays only while jobs come closer together than a sleep and a wake
// cost: a poll burns all the time it waits, and on a machine with few cores
// it takes a core from the threads that would post the next job (a log-in
// storm, whose jobs come some 100 us apart, spent a tenth of its CPU so).
// So a pool keeps a balance of what polling saved: a poll that met a job
// adds kSleepAndWake less the time it waited, one that met none takes its
// time off. Threads poll while the balance is above zero; at zero, one
// time in kProbeEvery, to learn whether the jobs came closer again.
constexpr auto kPollFor = std::chrono::microseconds(30);
constexpr std::size_t kMaxPolling = 2;
constexpr std::chrono::nanoseconds kSleepAndWake = std::chrono::microseconds(10);
constexpr std::chrono::nanoseconds kPollBalanceMax = std::chrono::microseconds(300);
constexpr unsigned kProbeEvery = 16;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

namespace {
// The deadline of the task the current thread runs (see task_deadline()).
thread_local std::optional<BlockingPool::Instant> t_task_deadline;
}  // namespace

struct BlockingPool::State {
  struct Queued {
    BlockingTask task;
    // When it was posted plus the queue limit; unset without a limit.
    Instant deadline;
  };
  // Where one thread sleeps while it has no work. Whoever hands it work
  // takes it off the idle list under the lock and wakes exactly it after
  // letting go of the lock: unlike a condition variable shared by all,
  // the woken thread does not wake only to wait for the poster's lock, and
  // nothing is woken that will not find work. Owned by the state, so a
  // waker may still touch it after the thread went on.
  struct Sleeper {
    std::atomic<int> woken{0};
  };

  State(std::size_t threads, std::optional<std::chrono::steady_clock::duration> limit)
      : queue_limit(limit), sleepers(threads) {
    idle.reserve(threads);
  }

  const std::optional<std::chrono::steady_clock::duration> queue_limit;
  std::mutex mutex;
  std::deque<Queued> queue;
  // queue.size(), for polling threads that do not take the lock.
  std::atomic<std::size_t> queued{0};
  // One per thread; `idle` lists those asleep, the last to sleep last: it
  // is the first woken, the one whose caches are warmest.
  std::vector<Sleeper> sleepers;
  std::vector<Sleeper*> idle;
  std::size_t polling = 0;  // threads polling `queued`
  std::chrono::nanoseconds poll_balance = kPollBalanceMax;
  unsigned probes = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  // With a queue limit: the thread that starts tasks which waited too long.
  std::thread late;
  std::condition_variable late_wake;

  // More jobs wait than the polling threads will take: the sleeper to wake
  // for them, taken off the idle list. Called with the lock held; the
  // caller wakes it once the lock is let go.
  Sleeper* take_sleeper() {
    if (idle.empty() || queue.size() <= polling) return nullptr;
    Sleeper* sleeper = idle.back();
    idle.pop_back();
    return sleeper;
  }

  static void wake(Sleeper* sleeper) {
    if (sleeper == nullptr) return;
    sleeper->woken.store(1, std::memory_order_release);
    sleeper->woken.notify_one();
  }

  // What polling saved (see kSleepAndWake), less what it cost.
  static std::chrono::nanoseconds poll_for_work(const std::atomic<std::size_t>& queued) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + kPollFor;
    for (unsigned spins = 0;; ++spins) {
      if (queued.load(std::memory_order_relaxed) > 0) return kSleepAndWake - (std::chrono::steady_clock::now() - start);
      cpu_relax();
      if (spins % 64 == 63) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return start - now;
      }
    }
  }

  bool may_poll() {
    return polling < kMaxPolling && (poll_balance.count() > 0 || ++probes % kProbeEvery == 0);
  }

  void work(std::size_t index) {
    Sleeper& self = sleepers[index];
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty() && !stopping && may_poll()) {
        ++polling;
        lock.unlock();
        const std::chrono::nanoseconds saved = poll_for_work(queued);
        lock.lock();
        --polling;
        poll_balance = std::clamp(poll_balance + saved, std::chrono::nanoseconds(0), kPollBalanceMax);
      }
      if (queue.empty() && !stopping) {
        self.woken.store(0, std::memory_order_relaxed);
        idle.push_back(&self);
        lock.unlock();
        while (self.woken.load(std::memory_order_acquire) == 0) self.woken.wait(0, std::memory_order_acquire);
        lock.lock();
        continue;
      }
      if (queue.empty()) return;
      Queued item = pop_front();
      Sleeper* next = take_sleeper();
      lock.unlock();
      wake(next);
      run(std::move(item));
      lock.lock();
    }
  }

  // Starts, one after another, the tasks that waited their limit out while
  // every thread was held. Tasks are queued in the order of their deadlines,
  // so only the first needs watching; while the queue is empty, a sleep of
  // one limit cannot oversleep a task posted meanwhile, whose deadline lies
  // later. So posting never has to wake this thread.
  void work_late() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (queue.empty()) {
        late_wake.wait_for(lock, *queue_limit);
        continue;
      }
      const Instant due = queue.front().deadline;
      if (std::chrono::steady_clock::now() < due) {
        late_wake.wait_until(lock, due);
        continue;
      }
      Queued item = pop_front();
      lock.unlock();
      run(std::move(item));
      lock.lock();
    }
  }

  Queued pop_front() {
    Queued item = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_relaxed);
    return item;
  }

  void run(Queued item) {
    if (queue_limit) t_task_deadline = item.deadline;
    try {
      item.task();
    } catch (const std::exception& e) {
      QM_ERROR(log::kRoot, "A blocking task failed: {}", e.what());
    } catch (...) {
      QM_ERROR(log::kRoot, "A blocking task failed with an unknown exception");
    }
    t_task_deadline.reset();
    // The task's captures go before the lock is taken again.
    item.task = BlockingTask();
  }
};

BlockingPool::BlockingPool(std::size_t threads, std::string name,
                           std::optional<std::chrono::steady_clock::duration> queue_limit)
    : state_(std::make_shared<State>(threads == 0 ? 1 : threads, queue_limit)) {
  if (threads == 0) threads = 1;
  state_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread shares the state, so one that outlives the pool (shut down
    // from its own thread) still finds its queue.
    state_->threads.emplace_back([state = state_, i] { state->work(i); });
    // Linux limits thread names to 15 bytes.
    std::string label = (name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(state_->threads.back().native_handle(), label.c_str());
  }
  if (queue_limit) {
    state_->late = std::thread([state = state_] { state->work_late(); });
    std::string label = (name + "-late").substr(0, 15);
    pthread_setname_np(state_->late.native_handle(), label.c_str());
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(BlockingTask task) {
  State::Sleeper* sleeper = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    const Instant deadline =
        state_->queue_limit ? std::chrono::steady_clock::now() + *state_->queue_limit : Instant::max();
    state_->queue.push_back(State::Queued{std::move(task), deadline});
    state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
    sleeper = state_->take_sleeper();
  }
  State::wake(sleeper);
  return true;
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::vector<State::Sleeper*> sleepers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
    if (state_->late.joinable()) threads.push_back(std::move(state_->late));
    sleepers.swap(state_->idle);
  }
  for (State::Sleeper* sleeper : sleepers) State::wake(sleeper);
  state_->late_wake.notify_all();
  auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::optional<BlockingPool::Instant> BlockingPool::task_deadline() noexcept { return t_task_deadline; }

std::optional<BlockingPool::Instant> BlockingPool::take_task_deadline() noexcept {
  return std::exchange(t_task_deadline, std::nullopt);
}

std::size_t BlockingPool::thread_count() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace qm::runtime
