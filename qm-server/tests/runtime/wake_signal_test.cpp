#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "qm-server/tests/support/coro_test_support.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/wake_signal.hpp"
#include "runtime/worker_group.hpp"

namespace qm::runtime {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::ThreadedContext;
using namespace std::chrono_literals;

Instant far_future() { return std::chrono::steady_clock::now() + 1h; }

// A consumer over many broadcasts, as a session waits on its sources: every
// message sent from several threads at once is taken exactly once, and the
// consumer never sleeps through one.
TEST(WakeSignal, ConsumerOverManyBroadcastsMissesNothing) {
  constexpr int kChannels = 4;
  constexpr int kPerChannel = 2000;
  ThreadedContext ctx;
  std::vector<BroadcastSender<int>> senders;
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < kChannels; ++i) {
    senders.push_back(make_broadcast<int>(kPerChannel));
    receivers.push_back(senders.back().subscribe());
  }
  std::vector<int> next(kChannels, 0);
  int taken = 0;
  auto strand = asio::make_strand(ctx.io);
  auto consumer = [&]() -> awaitable<void> {
    auto signal = WakeSignal::create(co_await asio::this_coro::executor);
    for (auto& receiver : receivers) receiver.watch(signal);
    while (taken < kChannels * kPerChannel) {
      signal->reset();
      bool any = false;
      for (int i = 0; i < kChannels; ++i) {
        for (auto item = receivers[i].try_receive(); item.status == BroadcastStatus::Message;
             item = receivers[i].try_receive()) {
          EXPECT_EQ(*item.message, next[i]++);
          ++taken;
          any = true;
        }
      }
      if (!any) co_await signal->wait_until(far_future());
    }
    // The receivers hold the signal, and with it its armed timer, until
    // they are dropped.
    receivers.clear();
  };
  ctx.spawn_on(strand, consumer());
  std::vector<std::thread> producers;
  for (int i = 0; i < kChannels; ++i) {
    producers.emplace_back([&, i] {
      for (int n = 0; n < kPerChannel; ++n) {
        senders[i].send(n);
        if (n % 64 == 0) std::this_thread::yield();
      }
    });
  }
  ctx.run();
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(taken, kChannels * kPerChannel);
}

// As the server runs its sessions: many consumers of one broadcast spread
// over contexts that one thread each runs. A message raises all of a
// context's signals from one job there; each consumer still takes every
// message once, in order, on its own context's thread.
TEST(WakeSignal, ConsumersOnOneThreadContextsEachTakeEveryMessage) {
  constexpr int kContexts = 3;
  constexpr int kConsumersEach = 40;
  constexpr int kMessages = 500;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kContexts; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::use_service<OneThreadContext>(*contexts.back());
  }
  auto sender = make_broadcast<int>(kMessages);
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::atomic<int> subscribed{0};
  auto consumer = [&](BroadcastReceiver<int> receiver) -> awaitable<void> {
    auto signal = WakeSignal::create(co_await asio::this_coro::executor);
    receiver.watch(signal);
    const auto thread = std::this_thread::get_id();
    subscribed.fetch_add(1);
    int next = 0;
    while (next < kMessages) {
      signal->reset();
      bool any = false;
      for (auto item = receiver.try_receive(); item.status == BroadcastStatus::Message; item = receiver.try_receive()) {
        if (*item.message != next++) failures.fetch_add(1);
        any = true;
      }
      if (!any) co_await signal->wait_until(far_future());
      if (std::this_thread::get_id() != thread) failures.fetch_add(1);
    }
    finished.fetch_add(1);
  };
  for (auto& context : contexts)
    for (int i = 0; i < kConsumersEach; ++i)
      asio::co_spawn(*context, consumer(sender.subscribe()), asio::detached);
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&io = *context] { io.run(); });
  while (subscribed.load() < kContexts * kConsumersEach) std::this_thread::yield();
  for (int n = 0; n < kMessages; ++n) {
    sender.send(n);
    if (n % 16 == 0) std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), kContexts * kConsumersEach);
  EXPECT_EQ(failures.load(), 0);
}

// A task waiting on a context of one thread with a bypass: the messages of
// a broadcast that allows it are served by the bypass, on the task's
// thread, without resuming the task; what the bypass leaves, and every
// other source's raise, wake the task as before.
TEST(WakeSignal, ABypassServesWhatItCanWithoutWakingTheTask) {
  asio::io_context context(1);
  asio::use_service<OneThreadContext>(context);
  auto served_tx = make_broadcast<int>(16, true);
  auto plain_tx = make_broadcast<int>(16);
  auto served_rx = served_tx.subscribe();
  auto plain_rx = plain_tx.subscribe();

  // Takes what it accepts (not negative numbers), as long as it can.
  struct Taker final : WakeSignal::Bypass {
    explicit Taker(BroadcastReceiver<int>& receiver) : receiver(receiver) {}
    bool serve() override {
      if (std::this_thread::get_id() != thread) wrong_thread = true;
      while (receiver.may_have_next()) {
        auto item = receiver.try_take_message([](int v) { return v >= 0; });
        if (item.status != BroadcastStatus::Message) return false;
        served.push_back(*item.message);
        count.fetch_add(1);
      }
      return true;
    }
    BroadcastReceiver<int>& receiver;
    std::thread::id thread;
    bool wrong_thread = false;
    std::vector<int> served;
    std::atomic<int> count{0};
  } taker(served_rx);

  std::atomic<int> wakeups{0};
  std::atomic<bool> waiting{false};
  std::vector<int> taken;
  auto task = [&]() -> awaitable<void> {
    taker.thread = std::this_thread::get_id();
    auto signal = WakeSignal::create(co_await asio::this_coro::executor);
    served_rx.watch(signal);
    plain_rx.watch(signal);
    while (taken.size() < 2) {
      signal->reset();
      bool any = false;
      for (auto* rx : {&served_rx, &plain_rx})
        for (auto item = rx->try_receive(); item.status == BroadcastStatus::Message; item = rx->try_receive()) {
          taken.push_back(*item.message);
          any = true;
        }
      if (any) continue;
      signal->set_bypass(&taker);
      waiting = true;
      // No deadline: no timer keeps the context running after the task.
      co_await signal->wait_until(Instant::max());
      waiting = false;
      signal->set_bypass(nullptr);
      wakeups.fetch_add(1);
    }
  };
  asio::co_spawn(context, task(), asio::detached);
  std::thread runner([&] { context.run(); });
  auto until = [](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return waiting.load(); }));
  served_tx.send(1);
  served_tx.send(2);
  ASSERT_TRUE(until([&] { return taker.count.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wakeups.load(), 0);
  plain_tx.send(10);
  ASSERT_TRUE(until([&] { return wakeups.load() == 1 && waiting.load(); }));
  served_tx.send(-1);
  runner.join();
  EXPECT_EQ(wakeups.load(), 2);
  EXPECT_EQ(taker.served, (std::vector<int>{1, 2}));
  EXPECT_EQ(taken, (std::vector<int>{10, -1}));
  EXPECT_FALSE(taker.wrong_thread);
}

TEST(WakeSignal, RaisedBeforeTheWaitReturnsAtOnceAndResetForgetsIt) {
  ThreadedContext ctx;
  bool done = false;
  auto task = [&]() -> awaitable<void> {
    auto signal = WakeSignal::create(co_await asio::this_coro::executor);
    signal->raise();
    co_await signal->wait_until(far_future());
    // Reset forgets the raise: only the deadline ends this wait.
    signal->reset();
    const auto started = std::chrono::steady_clock::now();
    co_await signal->wait_until(started + 20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    done = true;
  };
  ctx.spawn_on_strand(task());
  ctx.run();
  EXPECT_TRUE(done);
}

// The deadline wakes a wait even when an earlier wait with the same deadline
// was ended by a raise; a new deadline replaces the old one.
TEST(WakeSignal, DeadlinesHoldAcrossWaits) {
  ThreadedContext ctx;
  int phase = 0;
  auto task = [&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto signal = WakeSignal::create(executor);
    const auto deadline = std::chrono::steady_clock::now() + 300ms;  // wide: a loaded machine may run the raiser late
    asio::steady_timer raiser(executor, 5ms);
    raiser.async_wait([signal](boost::system::error_code) { signal->raise(); });
    co_await signal->wait_until(deadline);  // the raise
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
    phase = 1;
    signal->reset();
    co_await signal->wait_until(deadline);  // the same deadline, still armed
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    phase = 2;
    signal->reset();
    co_await signal->wait_until(deadline);  // passed: it fires at once
    phase = 3;
    signal->reset();
    const auto later = std::chrono::steady_clock::now() + 10ms;
    co_await signal->wait_until(later);
    EXPECT_GE(std::chrono::steady_clock::now(), later);
    phase = 4;
  };
  ctx.spawn_on_strand(task());
  ctx.run();
  EXPECT_EQ(phase, 4);
}

TEST(WakeSignal, ACancelledWaitEndsWithOperationAborted) {
  ThreadedContext ctx;
  auto strand = asio::make_strand(ctx.io);
  asio::cancellation_signal cancel;
  std::atomic<bool> aborted = false;
  auto task = [&]() -> awaitable<void> {
    auto signal = WakeSignal::create(co_await asio::this_coro::executor);
    try {
      co_await signal->wait_until(far_future());
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
    // A raise after the cancellation finds nobody waiting and is kept.
    signal->raise();
    co_await signal->wait_until(far_future());
  };
  asio::co_spawn(strand, task(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer later(strand, 10ms);
  later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ctx.run();
  EXPECT_TRUE(aborted);
}

// A receiver that is dropped or moved stops or keeps raising accordingly.
// A channel's followers are raised as groups that the channel keeps between
// messages: one who joins is raised by the next message, one who left is
// not.
TEST(WakeSignal, FollowersRaisedAreThoseWatchingAtEachMessage) {
  asio::io_context context(1);
  asio::use_service<OneThreadContext>(context);
  auto tx = make_broadcast<int>(8);
  std::vector<std::shared_ptr<WakeSignal>> signals;
  for (int i = 0; i < 3; ++i) signals.push_back(WakeSignal::create(context.get_executor()));
  auto first = tx.subscribe();
  std::optional<BroadcastReceiver<int>> leaving = tx.subscribe();
  first.watch(signals[0]);
  leaving->watch(signals[1]);
  auto raised = [&] {
    context.restart();
    context.poll();
    std::vector<bool> out;
    for (auto& signal : signals) {
      out.push_back(signal->is_raised());
      signal->reset();
    }
    return out;
  };
  tx.send(1);
  EXPECT_EQ(raised(), (std::vector<bool>{true, true, false}));
  auto joining = tx.subscribe();
  joining.watch(signals[2]);
  leaving.reset();
  tx.send(2);
  EXPECT_EQ(raised(), (std::vector<bool>{true, false, true}));
  tx.send(3);
  EXPECT_EQ(raised(), (std::vector<bool>{true, false, true}));
}

TEST(WakeSignal, WatchFollowsTheReceiver) {
  ThreadedContext ctx;
  auto tx = make_broadcast<int>(8);
  std::optional<BroadcastReceiver<int>> kept;
  bool done = false;
  auto task = [&]() -> awaitable<void> {
    auto signal = WakeSignal::create(co_await asio::this_coro::executor);
    {
      auto dropped = tx.subscribe();
      dropped.watch(signal);
    }
    tx.send(1);  // nobody watching now
    signal->reset();
    auto moved_from = tx.subscribe();
    moved_from.watch(signal);
    kept.emplace(std::move(moved_from));
    tx.send(2);
    co_await signal->wait_until(far_future());
    auto item = kept->try_receive();
    EXPECT_EQ(item.status, BroadcastStatus::Message);
    EXPECT_EQ(*item.message, 2);
    done = true;
  };
  ctx.spawn_on_strand(task());
  ctx.run();
  EXPECT_TRUE(done);
}

// A session's wait: the receiver it watches holds the signal, the signal
// holds the waiting coroutine, the coroutine holds the receiver. Destroying
// the context must free them all the same.
awaitable<void> wait_watching(BroadcastReceiver<int> receiver, std::shared_ptr<int> token) {
  auto signal = WakeSignal::create(co_await asio::this_coro::executor);
  receiver.watch(signal);
  co_await signal->wait_until(far_future());
}

TEST(WakeSignal, AWaitStillPendingWhenTheContextIsDestroyedFreesItsCoroutine) {
  auto tx = make_broadcast<int>(8);
  std::weak_ptr<int> alive;
  auto io = std::make_unique<asio::io_context>();
  {
    auto token = std::make_shared<int>();
    alive = token;
    asio::co_spawn(asio::make_strand(*io), wait_watching(tx.subscribe(), std::move(token)), asio::detached);
  }
  io->poll();
  ASSERT_FALSE(alive.expired());
  io.reset();
  EXPECT_TRUE(alive.expired());
  // Nobody left to raise: the send finds no receiver.
  EXPECT_EQ(tx.send(1), 0u);
}

// The handler form of the wait, as an idle connection's writer uses it: it
// runs once per wait, on the owner's strand, for a raise from another
// thread or one made before it was handed over; a reset forgets a raise.
TEST(WakeSignal, AHandlerRunsOnceOnTheOwnersStrandAfterARaise) {
  ThreadedContext ctx;
  auto strand = asio::make_strand(ctx.io);
  auto signal = WakeSignal::create(strand);
  std::atomic<int> runs = 0;
  std::atomic<bool> off_strand = false;
  auto count = [&] {
    if (!strand.running_in_this_thread()) off_strand = true;
    ++runs;
  };
  signal->when_raised(count);
  std::thread raiser([&] {
    signal->raise();
    signal->raise();  // already raised: the same one
  });
  raiser.join();
  ctx.run();
  EXPECT_EQ(runs.load(), 1);
  // Still raised: the next handler runs at once. After a reset it waits.
  signal->when_raised(count);
  ctx.run();
  EXPECT_EQ(runs.load(), 2);
  signal->reset();
  signal->when_raised(count);
  ctx.io.poll();
  ctx.io.restart();
  EXPECT_EQ(runs.load(), 2);
  signal->raise();
  ctx.run();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_FALSE(off_strand);
}

// A writer's wait: its handler holds the connection, which holds the
// signal. Destroying the context frees what the handler holds, unrun.
TEST(WakeSignal, AHandlerStillWaitingWhenTheContextIsDestroyedIsFreedUnrun) {
  auto io = std::make_unique<asio::io_context>();
  std::weak_ptr<int> alive;
  bool ran = false;
  {
    auto signal = WakeSignal::create(asio::make_strand(*io));
    auto token = std::make_shared<int>();
    alive = token;
    signal->when_raised([signal, token, &ran] { ran = true; });
  }
  io->poll();
  ASSERT_FALSE(alive.expired());
  io.reset();
  EXPECT_TRUE(alive.expired());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qm::runtime
