#pragma once

#include <cstddef>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/lazy_deque.hpp"
#include "runtime/wake_signal.hpp"
#include "runtime/waiter_list.hpp"

namespace qm::runtime {

enum class SendStatus { Sent, Closed };
enum class TrySendStatus { Sent, Full, Closed };

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}

  bool has_room() const { return closed || items.size() < capacity; }
  bool finished() const { return closed || senders == 0; }

  std::mutex mutex;
  LazyDeque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  // Set when the receiver closes the queue or is gone: sends fail from then on.
  bool closed = false;
  WaiterList room_waiters{mutex};
  WaiterList item_waiters{mutex};
};

}  // namespace detail

// Bounded multi-producer, single-consumer queue. Senders wait for room, so a
// slow consumer slows its producers down instead of losing items. When the
// last sender is gone the receiver still gets everything already queued, then
// the end. Items from one sender arrive in the order it sent them.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

// One sending end. Copies are further senders of the same queue.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { add_sender(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Waits for room; Closed when the receiver has closed the queue or is gone,
  // in which case the value is dropped.
  boost::asio::awaitable<SendStatus> send(T value) {
    auto state = state_;
    for (;;) {
      if (auto status = push(*state, value); status != TrySendStatus::Full) {
        co_return status == TrySendStatus::Sent ? SendStatus::Sent : SendStatus::Closed;
      }
      std::function<bool()> room = [s = state.get()] { return s->has_room(); };
      co_await state->room_waiters.wait(std::move(room));
    }
  }

  // Never waits. The value is dropped unless Sent.
  TrySendStatus try_send(T value) { return push(*state_, value); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static TrySendStatus push(detail::QueueState<T>& state, T& value) {
    WaiterList::Wakeups wakeups;
    std::lock_guard lock(state.mutex);
    if (state.closed) return TrySendStatus::Closed;
    if (state.items.size() >= state.capacity) return TrySendStatus::Full;
    state.items.push_back(std::move(value));
    wakeups = state.item_waiters.take_one();
    return TrySendStatus::Sent;
  }

  void add_sender() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    WaiterList::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wakeups = state_->item_waiters.take_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The receiving end. Destroying it closes the queue and drops what is queued.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept
      : state_(std::move(other.state_)), watch_(std::exchange(other.watch_, {})) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      watch_ = std::exchange(other.watch_, {});
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The next item; nothing once the queue is empty and either every sender
  // is gone or the queue was closed.
  //
  // An item taken by a receive() whose coroutine is cancelled afterwards is
  // lost to the caller; to wait on several sources at once, race
  // wait_ready() calls instead (on a strand) and then take with try_receive().
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      {
        WaiterList::Wakeups wakeups;
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          std::optional<T> item(std::move(state->items.front()));
          state->items.pop_front();
          wakeups = state->room_waiters.take_one();
          co_return item;
        }
        if (state->finished()) co_return std::nullopt;
      }
      co_await wait_ready();
    }
  }

  // An item when one is queued, without waiting.
  std::optional<T> try_receive() {
    WaiterList::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    wakeups = state_->room_waiters.take_one();
    return item;
  }

  // Waits until an item is queued or the queue has ended; takes nothing.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    std::function<bool()> ready = [s = state.get()] { return !s->items.empty() || s->finished(); };
    co_await state->item_waiters.wait(std::move(ready));
  }

  // Raises `signal` whenever an item is queued or the queue ends, until this
  // receiver is dropped: for a task that waits on this queue among other
  // sources (see WakeSignal). Cheap when `signal` watches it already.
  void watch(const std::shared_ptr<WakeSignal>& signal) {
    if (watch_.signal == signal.get()) return;
    std::lock_guard lock(state_->mutex);
    state_->item_waiters.watch(watch_, signal);
  }

  // True once nothing is queued and nothing more can come.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->finished();
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    WaiterList::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    wakeups = state_->room_waiters.take_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    LazyDeque<T> dropped;
    WaiterList::Wakeups wakeups;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->items);
      wakeups = state_->room_waiters.take_all();
      state_->item_waiters.unwatch(watch_);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
  // The signal this receiver raises, in the queue's list of watchers.
  WaiterList::WatchSlot watch_{};
};

}  // namespace qm::runtime
