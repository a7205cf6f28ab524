/*
 * Exercises the broadcast channel made by make_broadcast. Its sender's send returns how many
 * receivers were subscribed, and receivers read kept messages through try_receive,
 * try_take_message or the awaitable receive and wait_ready. The single-threaded tests pin down how
 * many messages are kept, lag notices, one message object shared by all receivers, and the end of
 * the stream once the last sender copy is gone. The threaded tests run many senders and receivers
 * on ThreadedContext and check that order, counts and lag totals add up, and that a wait raced
 * against a bounded queue loses nothing from either source.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "qm-server/tests/support/coro_test_support.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/broadcast.hpp"

namespace qm::runtime {
namespace {

using boost::asio::awaitable;
using test::ThreadedContext;

TEST(Broadcast, SendWithoutReceiversReportsNobodyAndKeepsNothing) {
  auto tx = make_broadcast<int>(100);
  // With no receiver subscribed, send returns 0 and the value is dropped, so the receiver
  // subscribed next finds nothing waiting.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(rx.try_receive().status, BroadcastStatus::Empty);
  EXPECT_EQ(tx.send(2), 1u);
  auto item = rx.try_receive();
  ASSERT_EQ(item.status, BroadcastStatus::Message);
  EXPECT_EQ(*item.message, 2);
}

TEST(Broadcast, LaggingReceiverLearnsWhatItMissedAndGoesOnWithTheOldestKept) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag notice
  };
  // A capacity of 100 keeps 128 messages.
  const Case cases[] = {
      {100, 128, 0}, {100, 129, 1}, {100, 300, 172}, {128, 129, 1}, {1, 3, 2}, {5, 20, 12},
  };
  // The expected counts match a kept size equal to the capacity rounded up to a power of two: 5
  // keeps 8, so 20 sent misses 12, and 1 keeps 1, so 3 sent misses 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto tx = make_broadcast<int>(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    int expected = 0;
    // For case {100, 300, 172}, 128 are kept, so 300 - 128 = 172 are missed and the receiver
    // resumes at value 172, which is why expected starts at the missed count.
    if (c.missed > 0) {
      auto notice = rx.try_receive();
      ASSERT_EQ(notice.status, BroadcastStatus::Lagged);
      EXPECT_EQ(notice.missed, c.missed);
      expected = static_cast<int>(c.missed);
    }
    for (; expected < c.sent; ++expected) {
      auto item = rx.try_receive();
      ASSERT_EQ(item.status, BroadcastStatus::Message);
      EXPECT_EQ(*item.message, expected);
    }
    // Once the kept messages are read, the receiver is caught up and reports Empty, not another
    // lag.
    EXPECT_EQ(rx.try_receive().status, BroadcastStatus::Empty);
  }
}

// What a bypass takes (try_take_message): messages it accepts, in order;
// a lag notice, a refused message and the end stay for try_receive.
TEST(Broadcast, TakingOnlyMessagesLeavesLagsRefusalsAndTheEndForReceive) {
  auto tx = make_broadcast<int>(2);
  auto rx = tx.subscribe();
  auto any = [](int) { return true; };
  EXPECT_FALSE(rx.may_have_next());
  // Capacity 2 keeps only 3 and 4 of the five sends, so the receiver's next item is a lag notice
  // of 3.
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_TRUE(rx.may_have_next());
  // try_take_message returns Empty instead of consuming the lag notice, even with a predicate that
  // accepts everything.
  EXPECT_EQ(rx.try_take_message(any).status, BroadcastStatus::Empty);
  auto lag = rx.try_receive();
  ASSERT_EQ(lag.status, BroadcastStatus::Lagged);
  EXPECT_EQ(lag.missed, 3u);
  // The predicate refuses 3, so the call returns Empty and leaves 3 in place for try_receive.
  EXPECT_EQ(rx.try_take_message([](int v) { return v != 3; }).status, BroadcastStatus::Empty);
  auto refused = rx.try_receive();
  ASSERT_EQ(refused.status, BroadcastStatus::Message);
  EXPECT_EQ(*refused.message, 3);
  auto taken = rx.try_take_message(any);
  ASSERT_EQ(taken.status, BroadcastStatus::Message);
  EXPECT_EQ(*taken.message, 4);
  // may_have_next turns false once everything kept is read. It turns true again after the sender
  // is dropped, because the close is still unread.
  EXPECT_FALSE(rx.may_have_next());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.may_have_next());
  // The close is not a message, so only try_receive reports it.
  EXPECT_EQ(rx.try_take_message(any).status, BroadcastStatus::Empty);
  EXPECT_EQ(rx.try_receive().status, BroadcastStatus::Closed);
}

TEST(Broadcast, ReceiversShareOneMessageWhichIsReleasedOnceAllHaveIt) {
  auto tx = make_broadcast<std::vector<int>>(100);
  auto rx1 = tx.subscribe();
  auto rx2 = tx.subscribe();
  auto rx3 = tx.subscribe();
  // send also takes a shared pointer to a const value, and the pointer comparisons show every
  // receiver gets that same object.
  auto message = std::make_shared<const std::vector<int>>(1000, 7);
  EXPECT_EQ(tx.send(message), 3u);
  auto first = rx1.try_receive();
  auto second = rx2.try_receive();
  EXPECT_EQ(first.message.get(), message.get());
  EXPECT_EQ(second.message.get(), message.get());
  first = {};
  second = {};
  // Both readers have dropped their items, yet another reference remains while rx3 has the message
  // unread.
  EXPECT_GT(message.use_count(), 1);
  { auto gone = std::move(rx3); }  // leaves without reading it
  // Once the last receiver leaves, only the test's own pointer is left.
  EXPECT_EQ(message.use_count(), 1);
}

TEST(Broadcast, EndsForReceiversOnceTheLastSenderIsGoneAndAllKeptIsRead) {
  boost::asio::io_context io;
  auto tx = make_broadcast<int>(8);
  auto rx = tx.subscribe();
  // A copy of the sender counts as another sender, so dropping tx alone does not end the stream.
  auto copy = tx;
  tx.send(1);
  copy.send(2);
  { auto gone = std::move(tx); }
  std::vector<BroadcastStatus> statuses;
  boost::asio::co_spawn(
      io,
      [](BroadcastReceiver<int>& rx, std::vector<BroadcastStatus>& statuses) -> awaitable<void> {
        for (;;) {
          auto item = co_await rx.receive();
          statuses.push_back(item.status);
          if (item.status == BroadcastStatus::Closed) break;
        }
      }(rx, statuses),
      boost::asio::detached);
  // poll runs the coroutine until it has taken both kept messages and suspends in receive, because
  // copy is still alive.
  io.poll();
  EXPECT_EQ(statuses, (std::vector{BroadcastStatus::Message, BroadcastStatus::Message}));
  { auto gone = std::move(copy); }
  // Dropping the last sender wakes the suspended receive, which then returns Closed.
  io.poll();
  EXPECT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses.back(), BroadcastStatus::Closed);
}

// Puts the sender index in the millions and the sequence number below them, so a receiver can tell
// who sent a value and in which order; count must stay under 1,000,000 for that. It yields every
// 64 sends so that concurrent publishers interleave.
awaitable<void> publish(BroadcastSender<std::int64_t> tx, int sender, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(std::int64_t{sender} * 1'000'000 + i);
    if (i % 64 == 0) co_await test::yield();
  }
}

// Every receiver sees every message once, all receivers in the same order,
// and each sender's messages in the order it sent them.
TEST(Broadcast, ConcurrentSendersReachEveryReceiverInOneOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  // Enough receivers to be woken in several batches, some on strands.
  constexpr int kReceivers = 80;
  ThreadedContext context;
  // 16384 slots hold all 4 × 2000 = 8000 messages, so no receiver can lag and every item before
  // Closed must be a Message.
  auto tx = make_broadcast<std::int64_t>(1 << 14);
  std::vector<std::vector<std::int64_t>> seen(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    auto task = [](BroadcastReceiver<std::int64_t> rx,
                   std::vector<std::int64_t>& seen) -> awaitable<void> {
      for (;;) {
        auto item = co_await rx.receive();
        if (item.status == BroadcastStatus::Closed) break;
        EXPECT_EQ(item.status, BroadcastStatus::Message);
        if (item.message) seen.push_back(*item.message);
      }
    }(tx.subscribe(), seen[r]);
    if (r % 3 == 0) {
      context.spawn_on_strand(std::move(task));
    } else {
      context.spawn(std::move(task));
    }
  }
  // Each publisher gets its own copy of tx. Because tx is dropped right after, the channel closes
  // only when all four publishers have finished.
  for (int s = 0; s < kSenders; ++s) context.spawn(publish(tx, s, kPerSender));
  { auto gone = std::move(tx); }
  context.run();

  ASSERT_EQ(seen[0].size(), std::size_t{kSenders * kPerSender});
  std::vector<std::int64_t> next(kSenders, 0);
  // next[sender] holds the sequence number expected from that sender, so a gap or a reordering
  // within one sender's stream fails.
  for (auto value : seen[0]) {
    const auto sender = value / 1'000'000;
    EXPECT_EQ(value % 1'000'000, next[sender]);
    next[sender] = value % 1'000'000 + 1;
  }
  // Comparing every receiver with receiver 0 checks that all of them saw one common order.
  for (int r = 1; r < kReceivers; ++r) EXPECT_EQ(seen[r], seen[0]) << "receiver " << r;
}

// Receivers slower than the sender lag; the messages they get and the
// counts they are told must account for every message exactly once.
TEST(Broadcast, LagNoticesAccountForEveryMessageUnderConcurrency) {
  static constexpr int kMessages = 20000;
  constexpr int kReceivers = 4;
  ThreadedContext context;
  // Capacity 16 against 20000 messages, with receivers yielding every third message, makes the
  // receivers fall behind the publisher.
  auto tx = make_broadcast<std::int64_t>(16);
  std::vector<std::uint64_t> lags(kReceivers, 0);
  for (int r = 0; r < kReceivers; ++r) {
    context.spawn([](BroadcastReceiver<std::int64_t> rx, std::uint64_t& lags) -> awaitable<void> {
      std::int64_t expected = 0;
      for (;;) {
        auto item = co_await rx.receive();
        if (item.status == BroadcastStatus::Closed) break;
        if (item.status == BroadcastStatus::Lagged) {
          EXPECT_GT(item.missed, 0u);
          // A lag notice moves expected past the missed values, so the next message must equal the
          // oldest one still kept.
          expected += static_cast<std::int64_t>(item.missed);
          ++lags;
          continue;
        }
        EXPECT_EQ(*item.message, expected);
        expected = *item.message + 1;
        if (expected % 3 == 0) co_await test::yield();
      }
      // Ending at exactly 20000 shows that the messages received plus all missed counts cover each
      // sent value once.
      EXPECT_EQ(expected, kMessages);
    }(tx.subscribe(), lags[r]));
  }
  context.spawn(publish(std::move(tx), 0, kMessages));
  context.run();
  std::uint64_t total_lags = 0;
  for (auto lag : lags) total_lags += lag;
  EXPECT_GT(total_lags, 0u) << "the receivers never fell behind; the test proves little";
}

TEST(Broadcast, WaitsRacedWithAQueueLoseNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  static constexpr int kCount = 3000;
  ThreadedContext context;
  auto tx = make_broadcast<std::int64_t>(1 << 13);
  // A queue of 8 alongside 3000 items from each source keeps the two sources racing for the one
  // consumer.
  auto [qtx, qrx] = make_bounded_queue<int>(8);
  std::int64_t next_broadcast = 0;
  int next_queued = 0;
  context.spawn_on_strand([](BroadcastReceiver<std::int64_t> rx, QueueReceiver<int>& qrx,
                             std::int64_t& next_broadcast, int& next_queued) -> awaitable<void> {
    bool broadcast_open = true;
    // Loops until the broadcast has delivered Closed and the queue reports finished; once one
    // source is done, it waits on the other alone.
    while (broadcast_open || !qrx.is_finished()) {
      if (!broadcast_open) {
        co_await qrx.wait_ready();
      } else if (qrx.is_finished()) {
        co_await rx.wait_ready();
      } else {
        // The || operator completes on whichever wait finishes first and cancels the other. Both
        // sources are drained afterwards, so the test fails if the cancelled wait swallows an
        // item.
        co_await (rx.wait_ready() || qrx.wait_ready());
      }
      for (auto item = rx.try_receive(); broadcast_open && item.status != BroadcastStatus::Empty;
           item = rx.try_receive()) {
        if (item.status == BroadcastStatus::Closed) {
          broadcast_open = false;
        } else {
          EXPECT_EQ(item.status, BroadcastStatus::Message);
          if (item.message) {
            EXPECT_EQ(*item.message, next_broadcast);
          }
          ++next_broadcast;
        }
      }
      while (auto value = qrx.try_receive()) EXPECT_EQ(*value, next_queued++);
    }
  }(tx.subscribe(), qrx, next_broadcast, next_queued));
  context.spawn(publish(std::move(tx), 0, kCount));
  context.spawn([](QueueSender<int> qtx) -> awaitable<void> {
    for (int i = 0; i < kCount; ++i) co_await qtx.send(i);
  }(std::move(qtx)));
  context.run();
  // Both counters reaching 3000 means no item from either source was skipped or repeated.
  EXPECT_EQ(next_broadcast, kCount);
  EXPECT_EQ(next_queued, kCount);
}

}  // namespace
}  // namespace qm::runtime
