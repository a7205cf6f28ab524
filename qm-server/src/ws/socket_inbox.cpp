/*
 * Hands socket items from the reader to the session under one mutex. Control items never wait and
 * are dropped beyond kControlBacklog. Data items go one at a time: push_message waits until the
 * session has taken the previous one, and try_receive wakes that wait. close clears the queue and
 * releases pending pushes, which then return false.
 */
#include "ws/socket_inbox.hpp"

namespace qm::ws {

namespace {
bool is_control(SocketItem::Kind kind) {
  return kind == SocketItem::Kind::Ping || kind == SocketItem::Kind::Pong || kind == SocketItem::Kind::Close;
}
}  // namespace

void SocketInbox::push_control(SocketItem item) {
  // Declared before the lock, the wakeups object is destroyed after the lock is released.
  runtime::WaiterList::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  if (closed_ || controls_queued_ >= kControlBacklog) return;
  items_.push_back(std::move(item));
  ++controls_queued_;
  wakeups = item_waiters_.take_all();
}

boost::asio::awaitable<bool> SocketInbox::push_message(SocketItem item) {
  co_await room_waiters_.wait([this] { return closed_ || messages_queued_ == 0; });
  runtime::WaiterList::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  if (closed_) co_return false;
  items_.push_back(std::move(item));
  ++messages_queued_;
  wakeups = item_waiters_.take_all();
  co_return true;
}

std::optional<SocketItem> SocketInbox::try_receive() {
  runtime::WaiterList::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  SocketItem item = std::move(items_.front());
  items_.pop_front();
  // Text, Binary, Error and End count as messages; only their removal frees room for the reader's
  // next push.
  if (is_control(item.kind)) {
    --controls_queued_;
  } else {
    --messages_queued_;
    wakeups = room_waiters_.take_all();
  }
  return item;
}

boost::asio::awaitable<void> SocketInbox::wait_ready() {
  co_await item_waiters_.wait([this] { return !items_.empty(); });
}

void SocketInbox::watch(const std::shared_ptr<runtime::WakeSignal>& signal) {
  // A repeat call with the signal already watched returns before taking the lock.
  if (watch_.signal == signal.get()) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  item_waiters_.watch(watch_, signal);
}

void SocketInbox::close() {
  runtime::WaiterList::Wakeups wakeups;
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  item_waiters_.unwatch(watch_);
  wakeups = room_waiters_.take_all();
}

boost::asio::awaitable<SocketItem> SocketReceiver::receive() {
  for (;;) {
    if (auto item = inbox_->try_receive()) co_return std::move(*item);
    co_await inbox_->wait_ready();
  }
}

}  // namespace qm::ws
