#include "runtime/waiter_list.hpp"
#include "runtime/wake_signal.hpp"
#include "runtime/worker_group.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

namespace {

class Registry;

// A coroutine suspended on one of the primitives here, as the registry of
// its execution context sees it while it waits.
struct Parked : std::enable_shared_from_this<Parked> {
  virtual ~Parked();
  // Takes the coroutine's handler back from where it waits, unless it has
  // been resumed meanwhile. Called without any registry lock held.
  virtual std::unique_ptr<Resumer> abandon() = 0;

  Registry* registry = nullptr;
  Parked* registry_prev = nullptr;
  Parked* registry_next = nullptr;
  std::size_t registry_shard = 0;
};

// Every coroutine of one execution context that waits on a list or a wake
// signal. A wait still pending when the context shuts down can never end,
// and its handler holds its coroutine, which holds the objects (queues,
// connections, the shared state) that hold the wait: a cycle nothing else
// would break. Shut-down therefore takes each such wait back and destroys
// its handler without running it, exactly what the context does with its
// own pending operations; the coroutine's frames are then destroyed through
// its executor.
//
// A wait joins and leaves under the lock of the list or signal it waits on,
// so the lock order is: that lock, then the shard's. The context's threads
// have all stopped when it shuts down; nothing else waits on or resumes its
// coroutines then.
class Registry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~Registry() override { generation_.fetch_add(1, std::memory_order_acq_rel); }

  // Finding a service takes the context's own lock and walks its services;
  // every wait would pay that. Each thread remembers the last context it
  // used until any registry goes away (contexts are destroyed rarely, and a
  // new one may take an old one's address).
  static Registry& of(const asio::any_io_executor& executor) {
    struct Last {
      asio::execution_context* context = nullptr;
      Registry* registry = nullptr;
      std::uint64_t generation = 0;
    };
    thread_local Last last;
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (last.context != &context || last.generation != generation)
      last = Last{&context, &asio::use_service<Registry>(context), generation};
    return *last.registry;
  }

  void add(Parked& wait) {
    wait.registry_shard = (reinterpret_cast<std::uintptr_t>(&wait) >> 6) % kShards;
    Shard& shard = shards_[wait.registry_shard];
    std::lock_guard lock(shard.mutex);
    if (shard.closed) return;
    wait.registry = this;
    wait.registry_prev = nullptr;
    wait.registry_next = shard.head;
    if (shard.head != nullptr) shard.head->registry_prev = &wait;
    shard.head = &wait;
  }

  static void remove(Parked& wait) {
    if (wait.registry == nullptr) return;
    Shard& shard = wait.registry->shards_[wait.registry_shard];
    std::lock_guard lock(shard.mutex);
    if (wait.registry_prev != nullptr) wait.registry_prev->registry_next = wait.registry_next;
    else shard.head = wait.registry_next;
    if (wait.registry_next != nullptr) wait.registry_next->registry_prev = wait.registry_prev;
    wait.registry = nullptr;
    wait.registry_prev = wait.registry_next = nullptr;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static inline std::atomic<std::uint64_t> generation_{0};
  struct Shard {
    std::mutex mutex;
    Parked* head = nullptr;
    bool closed = false;
  };

  void shutdown() override {
    std::vector<std::shared_ptr<Parked>> stranded;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      shard.closed = true;
      for (Parked* wait = shard.head; wait != nullptr; wait = wait->registry_next)
        if (auto kept = wait->weak_from_this().lock()) stranded.push_back(std::move(kept));
    }
    // Every wait is taken back before any handler is destroyed: destroying
    // one frees queues and connections whose release would otherwise wake
    // the others.
    std::vector<std::unique_ptr<Resumer>> handlers;
    for (const auto& wait : stranded)
      if (auto handler = wait->abandon()) handlers.push_back(std::move(handler));
    handlers.clear();
  }

  std::array<Shard, kShards> shards_;
};

Parked::~Parked() { Registry::remove(*this); }

}  // namespace

struct WaiterList::Waiter final : Parked {
  std::unique_ptr<Resumer> resumer;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool linked = false;
  // The list, while linked.
  WaiterList* list = nullptr;

  // Marks the waiter taken off its list; with the list's guard held.
  void unlinked() {
    Registry::remove(*this);
    linked = false;
    list = nullptr;
  }

  std::unique_ptr<Resumer> abandon() override {
    WaiterList* owner = list;
    if (owner == nullptr) return nullptr;
    std::lock_guard lock(owner->guard_);
    if (!linked) return nullptr;
    owner->waiters_.erase(position);
    unlinked();
    return std::move(resumer);
  }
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
    signal_ = std::move(other.signal_);
    watchers_ = std::move(other.watchers_);
    may_bypass_ = other.may_bypass_;
  }
  return *this;
}

WaiterList::Wakeups::~Wakeups() { resume_now(); }

void WaiterList::Wakeups::resume_now() {
  if (signal_) WakeSignal::raise_one(std::exchange(signal_, nullptr), may_bypass_);
  if (watchers_) WakeSignal::raise_all(std::exchange(watchers_, nullptr), may_bypass_);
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
  for (auto& waiter : waiters_) waiter->unlinked();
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
  // Looked up before the lock is taken: it may take the context's own lock.
  Registry& registry = Registry::of(waiter->resumer->executor());
  {
    std::lock_guard lock(guard_);
    if (!ready()) {
      // The cancellation handler goes in before the waiter becomes visible to
      // other threads, which may resume it (and so clear the slot) at once.
      if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this, waiter});
      waiter->position = waiters_.insert(waiters_.end(), waiter);
      waiter->linked = true;
      waiter->list = this;
      registry.add(*waiter);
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
    waiter->unlinked();
  }
  resume(*waiter, asio::error::operation_aborted);
}

WaiterList::Wakeups WaiterList::take_one() {
  Wakeups wakeups;
  add_watchers(wakeups);
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->unlinked();
    wakeups.waiters_.push_back(std::move(waiter));
  }
  return wakeups;
}

WaiterList::Wakeups WaiterList::take_all() {
  Wakeups wakeups;
  add_watchers(wakeups);
  wakeups.waiters_.reserve(waiters_.size());
  for (auto& waiter : waiters_) {
    waiter->unlinked();
    wakeups.waiters_.push_back(std::move(waiter));
  }
  waiters_.clear();
  return wakeups;
}

void WaiterList::add_watchers(Wakeups& wakeups) const {
  if (watchers_.empty()) return;
  if (watchers_.size() == 1) {
    wakeups.signal_ = watchers_.front();
    return;
  }
  if (!grouped_) grouped_ = WakeSignal::group(watchers_);
  wakeups.watchers_ = grouped_;
}

// A change of watchers drops the grouping at once, so that it holds no
// signal of a watcher that left.
void WaiterList::watch(WatchSlot& slot, std::shared_ptr<WakeSignal> signal) {
  unwatch(slot);
  slot.signal = signal.get();
  slot.position = watchers_.insert(watchers_.end(), std::move(signal));
  grouped_.reset();
}

void WaiterList::unwatch(WatchSlot& slot) {
  if (slot.signal == nullptr) return;
  watchers_.erase(slot.position);
  slot.signal = nullptr;
  grouped_.reset();
}

// ---- WakeSignal ----

struct WakeSignal::Impl final : Parked {
  explicit Impl(asio::any_io_executor executor)
      : one_thread(runs_on_one_thread(asio::query(executor, asio::execution::context))
                       ? &asio::query(executor, asio::execution::context)
                       : nullptr),
        owner(std::move(executor)) {}

  // The parked coroutine's handler, taken with the mutex held.
  std::unique_ptr<Resumer> take_waiter() {
    Registry::remove(*this);
    return std::move(waiter);
  }

  std::unique_ptr<Resumer> abandon() override {
    std::lock_guard lock(mutex);
    return take_waiter();
  }

  // The owner's context when exactly one thread runs it: every signal of
  // that context may then be raised from one job there (raise_all).
  asio::execution_context* const one_thread;
  const asio::any_io_executor owner;
  std::mutex mutex;
  bool raised = false;
  std::unique_ptr<Resumer> waiter;
  // Tells a late cancellation from one aimed at the current wait.
  std::uint64_t wait_id = 0;
  // Only the owning task touches the timer, on its executor. Made by the
  // first wait with a deadline: most signals (every idle session has two)
  // only ever wait without one.
  std::unique_ptr<asio::steady_timer> timer;
  Instant armed = Instant::max();
  // Set and read only on the owner's one thread (see WakeSignal::Bypass).
  Bypass* bypass = nullptr;

  // `inline_resume`: on the owner's thread, resumes the waiting task before
  // returning rather than posting it. `may_bypass`: on the owner's one
  // thread, lets the waiting task's bypass serve the raise instead.
  static void raise(const std::shared_ptr<Impl>& impl, bool inline_resume = false, bool may_bypass = false) {
    if (may_bypass && impl->bypass != nullptr) {
      {
        std::lock_guard lock(impl->mutex);
        if (impl->raised) return;
      }
      // The task cannot run before this returns: it runs on this thread.
      // A raise from elsewhere meanwhile resumes it later, as usual.
      if (impl->bypass->serve()) return;
    }
    std::unique_ptr<Resumer> waiter;
    {
      std::lock_guard lock(impl->mutex);
      if (impl->raised) return;
      impl->raised = true;
      waiter = impl->take_waiter();
    }
    if (!waiter) return;
    if (inline_resume) {
      waiter->dispatch(ErrorCode{});
    } else {
      waiter->post(ErrorCode{});
    }
  }
};

namespace {

struct CancelWake {
  std::weak_ptr<WakeSignal::Impl> impl;
  std::uint64_t wait_id;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto signal = impl.lock();
    if (!signal) return;
    std::unique_ptr<Resumer> waiter;
    {
      std::lock_guard lock(signal->mutex);
      if (signal->wait_id != wait_id) return;
      waiter = signal->take_waiter();
    }
    if (waiter) waiter->post(asio::error::operation_aborted);
  }
};

}  // namespace

std::shared_ptr<WakeSignal> WakeSignal::create(asio::any_io_executor executor) {
  return std::shared_ptr<WakeSignal>(new WakeSignal(std::make_shared<Impl>(std::move(executor))));
}

WakeSignal::WakeSignal(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::raise() { Impl::raise(impl_); }

bool WakeSignal::is_raised() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->raised;
}

void WakeSignal::set_bypass(Bypass* bypass) { impl_->bypass = bypass; }

void WakeSignal::raise_one(std::shared_ptr<WakeSignal> signal, bool may_bypass) {
  // A bypass runs only on its task's thread: the raise goes there first,
  // in one posted job, as a posted resumption would.
  if (!may_bypass || signal->impl_->one_thread == nullptr) {
    signal->raise();
    return;
  }
  const asio::any_io_executor executor = signal->impl_->owner;
  asio::post(executor, [signal = std::move(signal)] { Impl::raise(signal->impl_, true, true); });
}

// The watchers of one list by the context that runs them: one group per
// context that one thread runs, the rest apart.
struct WakeSignalGroups {
  struct Group {
    asio::any_io_executor executor;
    std::vector<std::shared_ptr<WakeSignal>> signals;
  };
  std::vector<Group> one_thread;
  std::vector<std::shared_ptr<WakeSignal>> others;
};

std::shared_ptr<const WakeSignalGroups> WakeSignal::group(const std::list<std::shared_ptr<WakeSignal>>& signals) {
  auto grouped = std::make_shared<WakeSignalGroups>();
  std::vector<asio::execution_context*> contexts;
  for (const auto& signal : signals) {
    asio::execution_context* context = signal->impl_->one_thread;
    if (context == nullptr) {
      grouped->others.push_back(signal);
      continue;
    }
    const auto index = static_cast<std::size_t>(std::find(contexts.begin(), contexts.end(), context) - contexts.begin());
    if (index == contexts.size()) {
      contexts.push_back(context);
      grouped->one_thread.push_back({signal->impl_->owner, {}});
    }
    grouped->one_thread[index].signals.push_back(signal);
  }
  return grouped;
}

// A message on a chat channel raises the signal of every session that
// follows it, spread over the worker threads. Raised one by one, each
// sleeping session costs the raising thread a post into another thread's
// queue, with its lock and, for an idle thread, a system call to wake it:
// hundreds per message, all on one thread. Instead the signals of each
// one-thread context go there in one posted job, which resumes its sessions
// one after another: one cross-thread post per worker thread per message.
// The groups are the list's own, made once while its watchers stay the
// same, so a message copies no signal.
void WakeSignal::raise_all(std::shared_ptr<const WakeSignalGroups> signals, bool may_bypass) {
  for (const auto& signal : signals->others) signal->raise();
  for (std::size_t g = 0; g < signals->one_thread.size(); ++g) {
    const auto& group = signals->one_thread[g];
    if (group.signals.size() == 1) {
      raise_one(group.signals.front(), may_bypass);
      continue;
    }
    asio::post(group.executor, [signals, g, may_bypass] {
      const auto& members = signals->one_thread[g].signals;
      for (std::size_t i = 0; i < members.size(); ++i) {
        try {
          Impl::raise(members[i]->impl_, true, may_bypass);
        } catch (...) {
          // As in resume_chunk: the exception leaves through
          // io_context::run(), and the other tasks are still woken.
          for (std::size_t j = i + 1; j < members.size(); ++j) members[j]->raise();
          throw;
        }
      }
    });
  }
}

void WakeSignal::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->raised = false;
}

namespace {
asio::awaitable<void> raised_already() { co_return; }
}  // namespace

// Not a coroutine itself: an idle session waits on two signals, and a frame
// of this function's own would stay with each wait for as long as it lasts.
asio::awaitable<void> WakeSignal::wait_until(Instant deadline) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->raised) return raised_already();
  }
  // The deadline's timer stays armed across waits while the deadline holds,
  // so most waits cost no timer operation at all.
  if (deadline != impl_->armed) {
    impl_->armed = deadline;
    if (!impl_->timer) impl_->timer = std::make_unique<asio::steady_timer>(impl_->owner);
    impl_->timer->expires_at(deadline);
    // Runs on the timer's executor, the owner's, like every other use of
    // `armed`.
    impl_->timer->async_wait([weak = std::weak_ptr<Impl>(impl_)](ErrorCode ec) {
      if (ec) return;
      if (auto impl = weak.lock()) {
        impl->armed = Instant::max();
        Impl::raise(impl);
      }
    });
  }
  auto park = [impl = impl_](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resumer = std::make_unique<ResumerFor<decltype(handler)>>(std::move(handler));
    Registry& registry = Registry::of(resumer->executor());
    {
      std::lock_guard lock(impl->mutex);
      if (!impl->raised) {
        ++impl->wait_id;
        if (slot.is_connected()) slot.template emplace<CancelWake>(CancelWake{impl, impl->wait_id});
        impl->waiter = std::move(resumer);
        registry.add(*impl);
        return;
      }
    }
    resumer->post(ErrorCode{});
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(std::move(park), asio::use_awaitable);
}

void WakeSignal::when_raised(std::function<void()> on_raised) {
  auto handler = asio::bind_executor(impl_->owner, [on_raised = std::move(on_raised)](ErrorCode ec) {
    if (!ec) on_raised();
  });
  auto resumer = std::make_unique<ResumerFor<decltype(handler)>>(std::move(handler));
  Registry& registry = Registry::of(resumer->executor());
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->raised) {
      ++impl_->wait_id;
      impl_->waiter = std::move(resumer);
      registry.add(*impl_);
      return;
    }
  }
  resumer->post(ErrorCode{});
}

}  // namespace qm::runtime
