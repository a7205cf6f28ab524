#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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
constexpr auto kPollFor = std::chrono::microseconds(30);
constexpr std::size_t kMaxPolling = 2;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<BlockingTask> queue;
  // queue.size(), for polling threads that do not take the lock.
  std::atomic<std::size_t> queued{0};
  std::size_t sleeping = 0;  // threads waiting on `wake`
  std::size_t polling = 0;   // threads polling `queued`
  bool stopping = false;
  std::vector<std::thread> threads;

  // More jobs wait than the polling threads will take: one sleeper more is
  // needed. Called with the lock held.
  bool wants_sleeper() const { return sleeping > 0 && queue.size() > polling; }

  void poll_for_work() {
    const auto until = std::chrono::steady_clock::now() + kPollFor;
    for (unsigned spins = 0;; ++spins) {
      if (queued.load(std::memory_order_relaxed) > 0) return;
      cpu_relax();
      if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty() && !stopping && polling < kMaxPolling) {
        ++polling;
        lock.unlock();
        poll_for_work();
        lock.lock();
        --polling;
      }
      if (queue.empty() && !stopping) {
        ++sleeping;
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        --sleeping;
      }
      if (queue.empty()) return;
      BlockingTask task = std::move(queue.front());
      queue.pop_front();
      queued.store(queue.size(), std::memory_order_relaxed);
      if (wants_sleeper()) wake.notify_one();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        QM_ERROR(log::kRoot, "A blocking task failed: {}", e.what());
      } catch (...) {
        QM_ERROR(log::kRoot, "A blocking task failed with an unknown exception");
      }
      // The task's captures go before the lock is taken again.
      task = BlockingTask();
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t threads, std::string name) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  state_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each thread shares the state, so one that outlives the pool (shut down
    // from its own thread) still finds its queue.
    state_->threads.emplace_back([state = state_] { state->work(); });
    // Linux limits thread names to 15 bytes.
    std::string label = (name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(state_->threads.back().native_handle(), label.c_str());
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(BlockingTask task) {
  bool notify = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
    notify = state_->wants_sleeper();
  }
  if (notify) state_->wake.notify_one();
  return true;
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::size_t BlockingPool::thread_count() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace qm::runtime
