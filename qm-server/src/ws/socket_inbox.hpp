#pragma once

// The receiving half of a connection as the session task sees it. A reader
// task owned by the connection reads one WebSocket message at a time and
// hands it over here; the session takes items without waiting (try_receive)
// or waits until one is there (wait_ready), so that the socket can be raced
// against the session's other event sources without cancelling a read.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/lazy_deque.hpp"
#include "runtime/wake_signal.hpp"
#include "runtime/waiter_list.hpp"

namespace qm::ws {

// The socket's next item, as the receiving half gave it.
struct SocketItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, Error, End };
  Kind kind = Kind::End;
  // Text or binary data; a control frame's payload; a close frame's reason;
  // the error's description.
  std::string payload;
  std::optional<std::uint16_t> close_code;
};

class SocketInbox {
 public:
  // Control frames that arrived while the session was busy; more than this
  // many in a row are dropped (a client flooding pings gains nothing).
  static constexpr std::size_t kControlBacklog = 64;

  // Reader side. A control frame never waits.
  void push_control(SocketItem item);
  // Waits until the session has taken the previous message; false when the
  // session is gone. Error and End are the last items pushed.
  boost::asio::awaitable<bool> push_message(SocketItem item);

  // Session side.
  std::optional<SocketItem> try_receive();
  boost::asio::awaitable<void> wait_ready();
  // Raises `signal` whenever an item may have arrived (see WakeSignal).
  void watch(const std::shared_ptr<runtime::WakeSignal>& signal);
  // The session is gone: pending and later pushes fail.
  void close();

 private:
  std::mutex mutex_;
  runtime::LazyDeque<SocketItem> items_;
  std::size_t messages_queued_ = 0;
  std::size_t controls_queued_ = 0;
  bool closed_ = false;
  runtime::WaiterList::WatchSlot watch_{};
  runtime::WaiterList item_waiters_{mutex_};
  runtime::WaiterList room_waiters_{mutex_};
};

// The session's handle on its connection's receiving half. Dropping it
// tells the reader to stop handing over messages.
class SocketReceiver {
 public:
  explicit SocketReceiver(std::shared_ptr<SocketInbox> inbox) : inbox_(std::move(inbox)) {}
  SocketReceiver(SocketReceiver&&) noexcept = default;
  SocketReceiver& operator=(SocketReceiver&& other) noexcept {
    if (this != &other) {
      release();
      inbox_ = std::move(other.inbox_);
    }
    return *this;
  }
  ~SocketReceiver() { release(); }

  std::optional<SocketItem> try_receive() { return inbox_->try_receive(); }
  boost::asio::awaitable<void> wait_ready() { return inbox_->wait_ready(); }
  void watch(const std::shared_ptr<runtime::WakeSignal>& signal) { inbox_->watch(signal); }
  boost::asio::awaitable<SocketItem> receive();

 private:
  void release() {
    if (inbox_) inbox_->close();
    inbox_.reset();
  }
  std::shared_ptr<SocketInbox> inbox_;
};

}  // namespace qm::ws
