#include "runtime/waiter_list.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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
  // Schedules the coroutine on its own executor; never runs it inline.
  virtual void post(ErrorCode ec) = 0;
};

template <class Handler>
class ResumerFor final : public Resumer {
 public:
  explicit ResumerFor(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}
  void post(ErrorCode ec) override {
    // The guard keeps the coroutine's execution context running while it
    // waits, as an I/O object's pending operation would; the posted handler
    // counts as work from here on.
    auto work = std::move(work_);
    asio::post(work.get_executor(), asio::append(std::move(handler_), ec));
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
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
  for (auto& waiter : waiters_) resume(*waiter, ErrorCode{});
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
