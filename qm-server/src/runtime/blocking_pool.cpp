#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace qm::runtime {

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<BlockingTask> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void work() {
    for (;;) {
      BlockingTask task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        QM_ERROR(log::kRoot, "A blocking task failed: {}", e.what());
      } catch (...) {
        QM_ERROR(log::kRoot, "A blocking task failed with an unknown exception");
      }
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
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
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
