#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake_signal.hpp"
#include "runtime/waiter_list.hpp"

namespace qm::runtime {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

enum class BroadcastStatus {
  Message,  // `message` holds the next message
  Lagged,   // `missed` messages were lost; the next receive gives the oldest one kept
  Closed,   // every sender is gone and everything kept was received
  Empty,    // only from try_receive: nothing new yet
};

template <class T>
struct BroadcastItem {
  BroadcastStatus status;
  std::shared_ptr<const T> message;
  std::uint64_t missed = 0;
};

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::shared_ptr<const T> message;
    std::uint64_t position = 0;
    // Receivers that have yet to read this slot; the message is let go at 0.
    std::size_t unread = 0;
  };

  BroadcastState(std::size_t retained, bool bypass) : slots(retained), mask(retained - 1), may_bypass(bypass) {}

  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }

  // Marks position `from` onwards as read by a receiver that is leaving;
  // messages nobody else waits for move to `released`, to be let go of
  // outside the lock.
  void forget(std::uint64_t from, std::vector<std::shared_ptr<const T>>& released) {
    for (std::uint64_t position = std::max(from, oldest()); position < tail; ++position) {
      Slot& slot = slots[position & mask];
      if (--slot.unread == 0) released.push_back(std::move(slot.message));
    }
  }

  std::mutex mutex;
  std::vector<Slot> slots;
  const std::uint64_t mask;
  // Followers' signals are raised letting their bypasses serve the message.
  const bool may_bypass;
  // Both change only under the lock; receivers also read them without it
  // (BroadcastReceiver::try_receive).
  std::atomic<std::uint64_t> tail{0};  // position of the next message sent
  std::atomic<std::size_t> senders{1};
  std::size_t receivers = 0;
  WaiterList waiters{mutex};
};

}  // namespace detail

// A channel on which every message sent reaches every receiver subscribed at
// the time. It keeps the most recent `capacity` messages, rounded up to a
// power of two; a receiver that falls further behind is told how many it
// missed and goes on with the oldest message kept. Senders never wait.
// Receivers share each message: it is built once, whatever their number.
// With `may_bypass`, a receiver's watching signal is raised letting its
// task's bypass take the message in the task's place (WakeSignal::Bypass).
template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity, bool may_bypass = false) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(
      std::bit_ceil(std::max<std::size_t>(capacity, 1)), may_bypass));
}

// One sending end; copies are further senders of the same channel. The
// channel ends for its receivers when the last sender is gone.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Returns the number of receivers that will see the message; 0 means
  // nobody is subscribed and the message is dropped.
  std::size_t send(std::shared_ptr<const T> message) {
    std::shared_ptr<const T> overwritten;
    WaiterList::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    auto& slot = state_->slots[state_->tail & state_->mask];
    overwritten = std::exchange(slot.message, std::move(message));
    slot.position = state_->tail;
    slot.unread = state_->receivers;
    ++state_->tail;
    wakeups = state_->waiters.take_all();
    if (state_->may_bypass) wakeups.allow_bypass();
    return state_->receivers;
  }
  std::size_t send(T message) { return send(std::make_shared<const T>(std::move(message))); }

  // A receiver that gets every message sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend BroadcastSender<T> make_broadcast<T>(std::size_t, bool);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    WaiterList::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wakeups = state_->waiters.take_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        next_(other.next_),
        watch_(std::exchange(other.watch_, {})) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      watch_ = std::exchange(other.watch_, {});
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next message, a lag notice or the end; never Empty.
  //
  // As with the queue, a message taken by a receive() whose coroutine is
  // cancelled afterwards is lost to the caller: race wait_ready() instead
  // (on a strand) and take with try_receive().
  boost::asio::awaitable<BroadcastItem<T>> receive() {
    for (;;) {
      if (auto item = try_receive(); item.status != BroadcastStatus::Empty) co_return item;
      co_await wait_ready();
    }
  }

  BroadcastItem<T> try_receive() {
    auto& state = *state_;
    // Nothing new, as most tests of a session's many sources find: told
    // without the channel's lock, which every follower and sender takes. A
    // message sent right after this look raises the watching signal, as it
    // would after a look under the lock.
    if (next_ == state.tail.load(std::memory_order_acquire) && state.senders.load(std::memory_order_acquire) != 0)
      return {BroadcastStatus::Empty, nullptr};
    std::lock_guard lock(state.mutex);
    if (next_ == state.tail) {
      return {state.senders == 0 ? BroadcastStatus::Closed : BroadcastStatus::Empty, nullptr};
    }
    if (const std::uint64_t oldest = state.oldest(); next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return {BroadcastStatus::Lagged, nullptr, missed};
    }
    auto& slot = state.slots[next_ & state.mask];
    ++next_;
    if (--slot.unread == 0) return {BroadcastStatus::Message, std::move(slot.message)};
    return {BroadcastStatus::Message, slot.message};
  }

  // The next message when it is one and `accept` (called under the
  // channel's lock) takes it; Empty otherwise, leaving a lag notice, the end
  // or a refused message for try_receive().
  template <class Accept>
  BroadcastItem<T> try_take_message(Accept&& accept) {
    auto& state = *state_;
    if (next_ == state.tail.load(std::memory_order_acquire)) return {BroadcastStatus::Empty, nullptr};
    std::lock_guard lock(state.mutex);
    if (next_ == state.tail || next_ < state.oldest()) return {BroadcastStatus::Empty, nullptr};
    auto& slot = state.slots[next_ & state.mask];
    if (!accept(*slot.message)) return {BroadcastStatus::Empty, nullptr};
    ++next_;
    if (--slot.unread == 0) return {BroadcastStatus::Message, std::move(slot.message)};
    return {BroadcastStatus::Message, slot.message};
  }

  // Whether try_receive() may find anything (told without the lock).
  bool may_have_next() const {
    return next_ != state_->tail.load(std::memory_order_acquire) ||
           state_->senders.load(std::memory_order_acquire) == 0;
  }

  // Raises `signal` whenever receive() may no longer wait, until this
  // receiver is dropped or watched by another signal. Cheap when `signal`
  // watches it already.
  void watch(const std::shared_ptr<WakeSignal>& signal) {
    if (watch_.signal == signal.get()) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.watch(watch_, signal);
  }

  // Waits until receive() would not wait; takes nothing.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    std::function<bool()> ready = [s = state.get(), this] {
      return next_ != s->tail || s->senders == 0;
    };
    co_await state->waiters.wait(std::move(ready));
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<const T>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
      state_->forget(next_, dropped);
      state_->waiters.unwatch(watch_);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  // The signal this receiver raises, in the channel's list of watchers.
  WaiterList::WatchSlot watch_{};
};

}  // namespace qm::runtime
