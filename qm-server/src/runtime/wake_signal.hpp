#pragma once

#include <functional>
#include <list>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace qm::runtime {

struct WakeSignalGroups;

// The one thing a task waiting on many sources at once suspends on. Each
// source keeps the signal for as long as it is watched (WaiterList::watch)
// and raises it whenever it may have something new; the task then tests
// every source again. Registering once, instead of once per wait, keeps a
// wake-up to one posted resumption whatever the number of sources:
//
//   for (;;) {
//     signal->reset();                 // before testing, so no raise is lost
//     if (auto item = test_sources()) return item;
//     co_await signal->wait_until(next_deadline);
//   }
//
// Raising is safe from any thread; reset() and wait_until() belong to the
// owning task, which runs on `executor` (a strand on a multi-threaded
// io_context). The asynchronous machinery lives in waiter_list.cpp.
class WakeSignal {
 public:
  // Serves, in the waiting task's place, what a raise that allows it
  // brings (a chat channel's message that the task would only pass on), so
  // that the task need not be resumed for it. Called on the owner's thread
  // while the task waits, never while it runs.
  class Bypass {
   public:
    // True when everything the raise may have brought was served; false
    // wakes the task as any raise would.
    virtual bool serve() = 0;

   protected:
    ~Bypass() = default;
  };

  static std::shared_ptr<WakeSignal> create(boost::asio::any_io_executor executor);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  void raise();
  // The signals grouped for raise_all, by the context that runs them.
  static std::shared_ptr<const WakeSignalGroups> group(const std::list<std::shared_ptr<WakeSignal>>& signals);
  // Raises every signal of `signals`; those of a context that one thread
  // runs are raised from one job posted there, the tasks resumed in turn.
  // With `may_bypass`, each of those goes to its bypass first, if its task
  // waits with one.
  static void raise_all(std::shared_ptr<const WakeSignalGroups> signals, bool may_bypass = false);
  // One signal as raise_all raises it.
  static void raise_one(std::shared_ptr<WakeSignal> signal, bool may_bypass);
  // Raised since the last reset(), by anyone.
  bool is_raised() const;
  // Only the owning task, on its executor: the bypass that serves raises
  // while it waits (none: every raise wakes it). The task sets it just
  // before it waits and takes it away when it runs again.
  void set_bypass(Bypass* bypass);
  void reset();
  // Returns once the signal has been raised since the last reset(), or at
  // `deadline`, whichever comes first; at once when already raised. A
  // cancelled wait ends with operation_aborted.
  boost::asio::awaitable<void> wait_until(Instant deadline);
  // wait_until(Instant::max()) without a task: `on_raised` runs once on the
  // owner's executor after the signal has been raised since the last
  // reset(), never inside a raise() that the owner's own code makes. A
  // task parked on a signal keeps its frames for as long as it waits; a
  // handler keeps only what it captures.
  // Like a parked task's, a handler still waiting when the context shuts
  // down is destroyed without running.
  void when_raised(std::function<void()> on_raised);

  struct Impl;

 private:
  explicit WakeSignal(std::shared_ptr<Impl> impl);
  // Shared with the deadline timer's handler, which may outlive the signal.
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::runtime
