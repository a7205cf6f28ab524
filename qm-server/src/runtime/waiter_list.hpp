#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace qm::runtime {

class WakeSignal;
struct WakeSignalGroups;

// Coroutines suspended until some state guarded by the owner's mutex changes:
// a condition variable for Asio coroutines. The primitives of this directory
// build on it, so that the Asio machinery stays in one translation unit.
class WaiterList {
 public:
  struct Waiter;

  // Waiters taken off the list under the lock. They are resumed when this
  // object is destroyed, which should happen after the lock is released so
  // that resumed coroutines do not contend for it at once.
  class Wakeups {
   public:
    Wakeups() = default;
    Wakeups(Wakeups&&) noexcept = default;
    Wakeups& operator=(Wakeups&& other) noexcept;
    ~Wakeups();
    void resume_now();
    bool empty() const noexcept { return waiters_.empty() && !signal_ && !watchers_; }
    // The watchers' signals are raised letting their tasks' bypasses serve
    // the raise (WakeSignal::Bypass).
    void allow_bypass() noexcept { may_bypass_ = true; }

   private:
    friend class WaiterList;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    // A lone watcher (a queue's consumer) without a vector of its own; more
    // (a broadcast's followers) as the list keeps them grouped.
    std::shared_ptr<WakeSignal> signal_;
    std::shared_ptr<const WakeSignalGroups> watchers_;
    bool may_bypass_ = false;
  };

  // `guard` is the mutex that protects the owner's state and this list.
  explicit WaiterList(std::mutex& guard) : guard_(guard) {}
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  ~WaiterList();

  // Suspends the calling coroutine until a wake-up, unless `ready()` holds
  // already. `ready` runs with the guard locked and the waiter joins the list
  // under that same lock, so a change made under the lock and followed by a
  // wake-up cannot slip between the test and the suspension. Resumption does
  // not mean the state is as wanted: test again under the lock. A cancelled
  // coroutine leaves the list and resumes with operation_aborted. As with
  // every Asio operation, cancel only from the waiting coroutine's own strand
  // (operator|| on a multi-threaded io_context needs the coroutine on a
  // strand).
  // A coroutine still suspended here when its execution context shuts down
  // (an io_context being destroyed) is taken off the list and destroyed
  // without resuming, as the context's own pending operations are, so that
  // whatever its frame owns is freed.
  // Must not be awaited with the guard held. g++ 12 may destroy a lambda
  // written inside a co_await expression twice: name the predicate first.
  boost::asio::awaitable<void> wait(std::function<bool()> ready);

  // The following run with the guard held.
  Wakeups take_one();
  Wakeups take_all();
  bool empty() const noexcept { return waiters_.empty(); }

  // One consumer's signal, raised at every wake-up of this list (take_one
  // or take_all): for a task that waits on many sources at once and tests
  // them all when woken. The consumer keeps the slot; `signal` tells, without
  // the guard, which signal it holds.
  struct WatchSlot {
    const WakeSignal* signal = nullptr;
    std::list<std::shared_ptr<WakeSignal>>::iterator position{};
  };
  // Both run with the guard held. watch() replaces what the slot held.
  void watch(WatchSlot& slot, std::shared_ptr<WakeSignal> signal);
  void unwatch(WatchSlot& slot);

 private:
  struct Cancel;
  void enqueue(std::shared_ptr<Waiter> waiter, boost::asio::cancellation_slot slot,
               const std::function<bool()>& ready);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  void add_watchers(Wakeups& wakeups) const;

  std::mutex& guard_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::list<std::shared_ptr<WakeSignal>> watchers_;
  // The watchers grouped by the thread that raises them, made by the first
  // wake-up after they last changed: a message to a channel's many
  // followers then shares this instead of copying and sorting them.
  mutable std::shared_ptr<const WakeSignalGroups> grouped_;
};

}  // namespace qm::runtime
