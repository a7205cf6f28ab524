/*
 * Checks the bounded queue. make_bounded_queue returns a sender, which can be copied, and a
 * receiver. send waits while the queue is full, and try_send reports Full or Closed instead.
 * receive gives nullopt once the queue is drained and it is either closed or has lost every sender
 * copy. The tests use polled single-thread contexts for exact steps and threaded contexts for
 * ordering. They also check that a wait cancelled in a race, or still pending when the context is
 * destroyed, loses no item and frees its coroutine.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "qm-server/tests/support/coro_test_support.hpp"
#include "runtime/bounded_queue.hpp"

namespace qm::runtime {
namespace {

using boost::asio::awaitable;
using test::ThreadedContext;

// The producer index and a per-producer sequence number, so the receiver can check order and spot
// gaps or duplicates.
struct Item {
  int producer;
  int sequence;
};

// Takes the sender by value, so each producer coroutine owns its own copy.
awaitable<void> produce(QueueSender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(co_await tx.send({producer, i}), SendStatus::Sent);
  }
}

TEST(BoundedQueue, ManyProducersOnManyThreadsLoseDuplicateAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  static constexpr std::size_t kCapacity = 8;
  ThreadedContext context;
  auto [tx, rx] = make_bounded_queue<Item>(kCapacity);
  for (int p = 0; p < kProducers; ++p) context.spawn(produce(tx, p, kPerProducer));
  { auto last = std::move(tx); }

  // next[p] is the sequence number expected next from producer p.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  context.spawn([](QueueReceiver<Item>& rx, std::vector<int>& next, int& received) -> awaitable<void> {
    while (auto item = co_await rx.receive()) {
      // The queue never holds more than its capacity of 8.
      EXPECT_LE(rx.size(), kCapacity);
      EXPECT_EQ(item->sequence, next[item->producer]) << "producer " << item->producer;
      next[item->producer] = item->sequence + 1;
      ++received;
    }
  }(rx, next, received));
  context.run();

  EXPECT_EQ(received, kProducers * kPerProducer);
  // Each producer's 5,000 items came through in order.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  EXPECT_TRUE(rx.is_finished());
}

TEST(BoundedQueue, SendOnAFullQueueWaitsUntilTheReceiverMakesRoom) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), TrySendStatus::Sent);
  // At capacity 2, a third item is refused with Full instead of waiting.
  EXPECT_EQ(tx.try_send(3), TrySendStatus::Full);

  bool sent = false;
  boost::asio::co_spawn(
      io,
      [](QueueSender<int>& tx, bool& sent) -> awaitable<void> {
        EXPECT_EQ(co_await tx.send(3), SendStatus::Sent);
        sent = true;
      }(tx, sent),
      boost::asio::detached);
  // poll() runs only the handlers that are ready, so the send stays suspended.
  io.poll();
  EXPECT_FALSE(sent);
  // Taking one item makes room; the next poll completes the waiting send.
  EXPECT_EQ(rx.try_receive(), 1);
  io.poll();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(BoundedQueue, ReceiverDrainsWhatIsQueuedAfterTheLastSenderIsGone) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(1024);
  {
    // The copy sends five items, then both it and tx are destroyed at the closing brace, leaving
    // no sender.
    auto copy = tx;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(copy.try_send(i), TrySendStatus::Sent);
    auto gone = std::move(tx);
  }
  std::vector<int> received;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [](QueueReceiver<int>& rx, std::vector<int>& received, bool& ended) -> awaitable<void> {
        while (auto item = co_await rx.receive()) received.push_back(*item);
        ended = true;
      }(rx, received, ended),
      boost::asio::detached);
  // run() returns because the coroutine ends once the queue is drained.
  io.run();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, ReceiverWaitsWhileASenderCopyRemainsAndEndsWhenItGoes) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(4);
  // After tx is moved out and destroyed, this copy is the only sender left.
  auto copy = tx;
  { auto gone = std::move(tx); }
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [](QueueReceiver<int>& rx, bool& ended) -> awaitable<void> {
        // receive yields nullopt only after the last sender copy is gone.
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        ended = true;
      }(rx, ended),
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(ended);
  { auto gone = std::move(copy); }
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, ClosingRefusesNewSendsButKeepsWhatIsQueued) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(4);
  ASSERT_EQ(tx.try_send(7), TrySendStatus::Sent);
  // The receiver closes the queue, and the senders see it through is_closed.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(8), TrySendStatus::Closed);
  std::vector<std::optional<int>> received;
  boost::asio::co_spawn(
      io,
      [](QueueSender<int>& tx, QueueReceiver<int>& rx,
         std::vector<std::optional<int>>& received) -> awaitable<void> {
        // A send after close returns Closed at once instead of waiting.
        EXPECT_EQ(co_await tx.send(9), SendStatus::Closed);
        received.push_back(co_await rx.receive());
        received.push_back(co_await rx.receive());
      }(tx, rx, received),
      boost::asio::detached);
  io.run();
  // The 7 queued before the close is still delivered, followed by nullopt.
  EXPECT_EQ(received, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(BoundedQueue, DroppingTheReceiverReleasesASenderWaitingForRoom) {
  boost::asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(1);
  // The receiver is kept in an optional so it can be destroyed mid-test.
  auto receiver = std::make_optional(std::move(rx));
  ASSERT_EQ(tx.try_send(1), TrySendStatus::Sent);
  std::optional<SendStatus> status;
  boost::asio::co_spawn(
      io,
      [](QueueSender<int>& tx, std::optional<SendStatus>& status) -> awaitable<void> {
        // The queue has capacity 1 and is already full, so this send waits.
        status = co_await tx.send(2);
      }(tx, status),
      boost::asio::detached);
  io.poll();
  EXPECT_EQ(status, std::nullopt);
  // Destroying the receiver ends the waiting send with Closed.
  receiver.reset();
  io.poll();
  EXPECT_EQ(status, SendStatus::Closed);
  EXPECT_EQ(tx.try_send(3), TrySendStatus::Closed);
}

// Each coroutine below owns both ends of the queue it waits on: the queue
// holds the waiting coroutine and the coroutine holds the queue. Destroying
// the context must still free both, as it frees coroutines waiting on a timer.
awaitable<void> wait_for_item(QueueSender<int> own_sender, QueueReceiver<int> rx, std::shared_ptr<int> token) {
  // The token sits in the coroutine frame, so its weak_ptr expires only when that frame is
  // destroyed.
  co_await rx.receive();
}
awaitable<void> wait_for_room(QueueSender<int> tx, QueueReceiver<int> own_receiver, std::shared_ptr<int> token) {
  // The queue is already full, so this send stays pending.
  co_await tx.send(2);
}

TEST(BoundedQueue, WaitsStillPendingWhenTheContextIsDestroyedFreeTheirCoroutines) {
  std::weak_ptr<int> receiving;
  std::weak_ptr<int> sending;
  auto io = std::make_unique<boost::asio::io_context>();
  {
    auto [tx1, rx1] = make_bounded_queue<int>(1);
    auto [tx2, rx2] = make_bounded_queue<int>(1);
    // Fills the second queue so that wait_for_room has to wait.
    ASSERT_EQ(tx2.try_send(1), TrySendStatus::Sent);
    auto receiving_token = std::make_shared<int>();
    auto sending_token = std::make_shared<int>();
    receiving = receiving_token;
    sending = sending_token;
    boost::asio::co_spawn(*io, wait_for_item(std::move(tx1), std::move(rx1), std::move(receiving_token)),
                          boost::asio::detached);
    boost::asio::co_spawn(boost::asio::make_strand(*io),
                          wait_for_room(std::move(tx2), std::move(rx2), std::move(sending_token)),
                          boost::asio::detached);
  }
  // After polling, both coroutines are suspended and both tokens are alive.
  io->poll();
  ASSERT_FALSE(receiving.expired());
  ASSERT_FALSE(sending.expired());
  // Destroying the context must destroy both suspended frames, which releases the tokens.
  io.reset();
  EXPECT_TRUE(receiving.expired());
  EXPECT_TRUE(sending.expired());
}

// A session waits on several sources at once; the waits that lose the race
// are cancelled and must not take anything with them.
TEST(BoundedQueue, WaitsRacedAgainstEachOtherLoseNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kCount = 3000;
  ThreadedContext context;
  auto [tx1, rx1] = make_bounded_queue<Item>(16);
  auto [tx2, rx2] = make_bounded_queue<Item>(16);
  context.spawn(produce(std::move(tx1), 0, kCount));
  context.spawn(produce(std::move(tx2), 1, kCount));
  std::vector<int> next(2, 0);
  context.spawn_on_strand([](QueueReceiver<Item>& rx1, QueueReceiver<Item>& rx2,
                   std::vector<int>& next) -> awaitable<void> {
    for (;;) {
      // A finished queue is left out of the wait; the loop ends when both are finished.
      const bool done1 = rx1.is_finished();
      const bool done2 = rx2.is_finished();
      if (done1 && done2) break;
      if (done1) {
        co_await rx2.wait_ready();
      } else if (done2) {
        co_await rx1.wait_ready();
      } else {
        // || cancels the wait that loses; if that cancelled wait took an item, the next sequence
        // from its producer would show a gap.
        co_await (rx1.wait_ready() || rx2.wait_ready());
      }
      // Both queues are drained after every wake-up, since the queue that lost the race may also
      // hold items.
      for (auto* rx : {&rx1, &rx2}) {
        while (auto item = rx->try_receive()) {
          EXPECT_EQ(item->sequence, next[item->producer]);
          next[item->producer] = item->sequence + 1;
        }
      }
    }
  }(rx1, rx2, next));
  context.run();
  // All 3,000 items from each producer arrived, in order.
  EXPECT_EQ(next, (std::vector<int>{kCount, kCount}));
}

}  // namespace
}  // namespace qm::runtime
