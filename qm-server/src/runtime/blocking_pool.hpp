#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::runtime {

// A move-only nullary callable: the unit of work a BlockingPool runs.
class BlockingTask {
 public:
  BlockingTask() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, BlockingTask>)
  BlockingTask(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// Threads for work that blocks (database statements, file-system calls,
// password hashing), so that the threads serving the network never wait on it.
// Tasks start in the order they were posted.
class BlockingPool {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `name` labels the threads ("name-0", "name-1", ...) for debuggers and top.
  //
  // `queue_limit`: how long a task may wait for a thread. When every thread
  // is held (the store's, by statements waiting out a lock another process
  // holds), a task that has waited that long is started by one more thread
  // kept for such tasks, which runs them one after another; the task learns
  // that its time is up through task_deadline() and is expected to give up
  // at once rather than wait again. Without a limit tasks wait for as long
  // as it takes.
  explicit BlockingPool(std::size_t threads, std::string name = "qm-blocking",
                        std::optional<std::chrono::steady_clock::duration> queue_limit = std::nullopt);
  // Runs what is still queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a task; false (and the task dropped unrun) once shut down.
  bool post(BlockingTask task);

  // Refuses new tasks, runs the queued ones, and joins the threads. Called
  // from one of the pool's own threads, it does not wait for that thread.
  void shutdown();

  std::size_t thread_count() const noexcept;

  // For the task running on the calling thread, in a pool with a queue
  // limit: the time it was posted plus the limit, which is when any waiting
  // it does before its work proper (for a connection, for its turn) should
  // end; none elsewhere. take_task_deadline() hands it out once per task, so
  // that only the task's first wait is bounded by its time in the queue.
  static std::optional<Instant> task_deadline() noexcept;
  static std::optional<Instant> take_task_deadline() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Thrown into the awaiting coroutine when the pool no longer takes work.
class BlockingPoolShutDown : public std::runtime_error {
 public:
  BlockingPoolShutDown() : std::runtime_error("blocking pool is shut down") {}
};

namespace detail {

// One call of run_blocking: the function, and the handler that resumes the
// awaiting coroutine on its own executor.
template <class R, class F, class Handler>
class BlockingJob {
 public:
  BlockingJob(F fn, Handler handler) : fn_(std::move(fn)), handler_(std::move(handler)) {}

  void run() {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      try {
        fn_();
      } catch (...) {
        failure = std::current_exception();
      }
      complete(failure);
    } else {
      std::optional<R> result;
      try {
        result.emplace(fn_());
      } catch (...) {
        failure = std::current_exception();
      }
      complete(failure, std::move(result));
    }
  }

  void refuse() {
    auto failure = std::make_exception_ptr(BlockingPoolShutDown());
    if constexpr (std::is_void_v<R>) {
      complete(failure);
    } else {
      complete(failure, std::nullopt);
    }
  }

 private:
  template <class... Args>
  void complete(Args&&... args) {
    // Counted as outstanding work until the handler has run, so the awaiting
    // side's io_context does not run out of work while the result travels.
    auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                        boost::asio::execution::outstanding_work.tracked);
    boost::asio::dispatch(executor, [handler = std::move(handler_),
                                     ... args = std::forward<Args>(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  }

  F fn_;
  Handler handler_;
};

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

template <class R, class F>
auto await_blocking(BlockingPool& pool, F f) {
  using Signature = typename BlockingSignature<R>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [&pool](auto handler, F fn) {
        using Job = BlockingJob<R, F, decltype(handler)>;
        auto job = std::make_shared<Job>(std::move(fn), std::move(handler));
        if (!pool.post([job] { job->run(); })) job->refuse();
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace detail

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor
// with f's result, or rethrows f's exception there. Whatever `f` refers to
// must outlive the co_await: prefer capturing by value.
template <class F>
auto run_blocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::await_blocking<R>(pool, std::move(f));
  } else {
    std::optional<R> result = co_await detail::await_blocking<R>(pool, std::move(f));
    co_return std::move(*result);
  }
}

}  // namespace qm::runtime
