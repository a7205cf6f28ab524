#pragma once

// The single-threaded io_contexts that share the process's connections. A
// connection stays on one of them from accept to close, so its timers,
// socket completions and the hand-offs between its tasks run on one thread
// and never wake another: each context runs its own timers in one pass.
// The group is kept as a service of the listeners' context, so the network
// code finds it there without being handed anything.

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qm::runtime {

// Kept by a context that exactly one thread runs: the handlers of what lives
// on it never run at the same time, so they need no strand (whose copies of
// the executor are heap objects, held by every pending wait).
class OneThreadContext final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit OneThreadContext(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}

 private:
  void shutdown() override {}
};

inline bool runs_on_one_thread(boost::asio::execution_context& context) {
  return boost::asio::has_service<OneThreadContext>(context);
}

class WorkerGroup final : public boost::asio::execution_context::service {
 public:
  using Executor = boost::asio::io_context::executor_type;
  static inline boost::asio::execution_context::id id;

  explicit WorkerGroup(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}

  // Called once, before the first connection, with contexts that one thread
  // each runs. Each context's reactor (an
  // epoll descriptor, an eventfd and a timerfd) is made here, while
  // descriptors are plentiful: made lazily with the context's first socket,
  // it would be wanted right after an accept took the last descriptor, and
  // would throw inside the accept.
  void assign(std::vector<Executor> executors) {
    for (const Executor& executor : executors) {
      boost::asio::ip::tcp::socket reactor_maker(executor.context());
      boost::asio::use_service<OneThreadContext>(executor.context());
    }
    executors_ = std::move(executors);
  }

  // The context for the next connection, round-robin; none when no group
  // was assigned.
  std::optional<Executor> next() {
    if (executors_.empty()) return std::nullopt;
    return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
  }

  // Every context of the group, in order; empty when none was assigned.
  const std::vector<Executor>& executors() const { return executors_; }

  // The group kept by `context`, if it keeps one.
  static WorkerGroup* find(boost::asio::execution_context& context) {
    if (!boost::asio::has_service<WorkerGroup>(context)) return nullptr;
    return &boost::asio::use_service<WorkerGroup>(context);
  }

 private:
  void shutdown() override {}

  std::vector<Executor> executors_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace qm::runtime
