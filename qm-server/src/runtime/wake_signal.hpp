#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace qm::runtime {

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
  static std::shared_ptr<WakeSignal> create(boost::asio::any_io_executor executor);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  void raise();
  // Raises every signal of `signals`; those of a context that one thread
  // runs are raised from one job posted there, the tasks resumed in turn.
  static void raise_all(std::vector<std::shared_ptr<WakeSignal>> signals);
  void reset();
  // Returns once the signal has been raised since the last reset(), or at
  // `deadline`, whichever comes first; at once when already raised. A
  // cancelled wait ends with operation_aborted.
  boost::asio::awaitable<void> wait_until(Instant deadline);

  struct Impl;

 private:
  explicit WakeSignal(std::shared_ptr<Impl> impl);
  // Shared with the deadline timer's handler, which may outlive the signal.
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::runtime
