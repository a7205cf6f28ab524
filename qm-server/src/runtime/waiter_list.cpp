#include "runtime/waiter_list.hpp"

#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::runtime {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// A suspended coroutine's completion handler with its type erased.
class Resumer {
 public:
  virtual ~Resumer() = default;
  virtual const asio::any_io_executor& executor() const = 0;
  // Schedules the coroutine on its executor; never runs it inline.
  virtual void post(ErrorCode ec) = 0;
  // Runs the coroutine inline when called on its executor.
  virtual void dispatch(ErrorCode ec) = 0;
};

template <class Handler>
class ResumerFor final : public Resumer {
 public:
  static_assert(std::is_same_v<asio::associated_executor_t<Handler>, asio::any_io_executor>);

  explicit ResumerFor(Handler handler)
      : executor_(asio::get_associated_executor(handler)),
        work_(executor_),
        handler_(std::move(handler)) {}
  const asio::any_io_executor& executor() const override { return executor_; }
  void post(ErrorCode ec) override {
    auto work = std::move(work_);
    asio::post(work.get_executor(), asio::append(std::move(handler_), ec));
  }
  void dispatch(ErrorCode ec) override {
    auto work = std::move(work_);
    asio::dispatch(work.get_executor(), asio::append(std::move(handler_), ec));
  }

 private:
  asio::any_io_executor executor_;
  // Keeps the coroutine's execution context running while it waits, as an
  // I/O object's pending operation would.
  asio::executor_work_guard<asio::any_io_executor> work_;
  Handler handler_;
};

}  // namespace

struct WaiterList::Waiter {
  std::unique_ptr<Resumer> resumer;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool linked = false;
};

namespace {

void resume(WaiterList::Waiter& waiter, ErrorCode ec) {
  std::exchange(waiter.resumer, nullptr)->post(ec);
}

// Waking many coroutines at once (a broadcast to thousands of sessions) with
// one post each makes the waking thread and the io_context's queue the
// bottleneck. Instead each chunk of waiters on one executor is one posted job
// that resumes them one after another, and the chunks spread over threads.
constexpr std::size_t kResumeChunk = 32;

void resume_chunk(std::vector<std::shared_ptr<WaiterList::Waiter>> chunk) {
  if (chunk.size() == 1) {
    resume(*chunk.front(), ErrorCode{});
    return;
  }
  auto executor = chunk.front()->resumer->executor();
  asio::post(executor, [chunk = std::move(chunk)] {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      try {
        std::exchange(chunk[i]->resumer, nullptr)->dispatch(ErrorCode{});
      } catch (...) {
        // The exception leaves through io_context::run() as any handler's
        // would; the rest of the chunk is still resumed.
        for (std::size_t j = i + 1; j < chunk.size(); ++j) resume(*chunk[j], ErrorCode{});
        throw;
      }
    }
  });
}

}  // namespace

// Lives in the coroutine's cancellation slot while it waits. A late signal,
// after the waiter was resumed, finds it unlinked and does nothing.
struct WaiterList::Cancel {
  WaiterList* list;
  std::shared_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) list->cancel(waiter);
  }
};

WaiterList::Wakeups& WaiterList::Wakeups::operator=(Wakeups&& other) noexcept {
  if (this != &other) {
    resume_now();
    waiters_ = std::move(other.waiters_);
  }
  return *this;
}

WaiterList::Wakeups::~Wakeups() { resume_now(); }

void WaiterList::Wakeups::resume_now() {
  std::vector<std::shared_ptr<Waiter>> chunk;
  for (auto& waiter : waiters_) {
    if (!chunk.empty() && (chunk.size() == kResumeChunk ||
                           chunk.front()->resumer->executor() != waiter->resumer->executor())) {
      resume_chunk(std::exchange(chunk, {}));
    }
    chunk.push_back(std::move(waiter));
  }
  if (!chunk.empty()) resume_chunk(std::move(chunk));
  waiters_.clear();
}

WaiterList::~WaiterList() {
  for (auto& waiter : waiters_) waiter->linked = false;
}

asio::awaitable<void> WaiterList::wait(std::function<bool()> ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
      [this](auto handler, std::function<bool()> ready) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->resumer = std::make_unique<ResumerFor<decltype(handler)>>(std::move(handler));
        enqueue(std::move(waiter), slot, ready);
      },
      asio::use_awaitable, std::move(ready));
}

void WaiterList::enqueue(std::shared_ptr<Waiter> waiter, asio::cancellation_slot slot,
                         const std::function<bool()>& ready) {
  {
    std::lock_guard lock(guard_);
    if (!ready()) {
      // The cancellation handler goes in before the waiter becomes visible to
      // other threads, which may resume it (and so clear the slot) at once.
      if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this, waiter});
      waiter->position = waiters_.insert(waiters_.end(), waiter);
      waiter->linked = true;
      return;
    }
  }
  resume(*waiter, ErrorCode{});
}

void WaiterList::cancel(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(guard_);
    if (!waiter->linked) return;
    waiters_.erase(waiter->position);
    waiter->linked = false;
  }
  resume(*waiter, asio::error::operation_aborted);
}

WaiterList::Wakeups WaiterList::take_one() {
  Wakeups wakeups;
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->linked = false;
    wakeups.waiters_.push_back(std::move(waiter));
  }
  return wakeups;
}

WaiterList::Wakeups WaiterList::take_all() {
  Wakeups wakeups;
  wakeups.waiters_.reserve(waiters_.size());
  for (auto& waiter : waiters_) {
    waiter->linked = false;
    wakeups.waiters_.push_back(std::move(waiter));
  }
  waiters_.clear();
  return wakeups;
}

}  // namespace qm::runtime
