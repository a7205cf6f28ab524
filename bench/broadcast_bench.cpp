// Delivery of one broadcast message to many receivers, each a coroutine on
// an io_context, as one server message reaches every subscribed session.
// Items per second are deliveries: messages times receivers.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/wake_signal.hpp"
#include "runtime/worker_group.hpp"

namespace {

using qm::runtime::BroadcastReceiver;
using qm::runtime::BroadcastStatus;

// Fewer than the channel keeps, so no receiver lags: the sender waits for
// every receiver to finish a batch before it sends the next.
constexpr int kBatch = 64;

struct Progress {
  std::atomic<std::int64_t> finished_batch{0};  // receivers done with the current batch
  std::atomic<std::int64_t> delivered{0};
};

boost::asio::awaitable<void> receive_all(BroadcastReceiver<std::string> rx, Progress& progress,
                                         std::int64_t receivers) {
  std::int64_t received = 0;
  std::int64_t bytes = 0;
  for (;;) {
    auto item = co_await rx.receive();
    if (item.status != BroadcastStatus::Message) break;
    bytes += static_cast<std::int64_t>(item.message->size());
    if (++received % kBatch == 0) {
      if (progress.finished_batch.fetch_add(1) + 1 == receivers) progress.finished_batch.notify_one();
    }
  }
  progress.delivered.fetch_add(received);
  benchmark::DoNotOptimize(bytes);
}

void BM_BroadcastDelivery(benchmark::State& state) {
  const auto receivers = static_cast<std::int64_t>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  boost::asio::io_context io(threads);
  auto work = boost::asio::make_work_guard(io);
  auto tx = qm::runtime::make_broadcast<std::string>(100);
  Progress progress;
  for (std::int64_t r = 0; r < receivers; ++r) {
    boost::asio::co_spawn(io, receive_all(tx.subscribe(), progress, receivers),
                          boost::asio::detached);
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back([&io] { io.run(); });

  // About the size of a chat message's JSON text.
  const std::string text(300, 'x');
  for (auto _ : state) {
    progress.finished_batch.store(0);
    for (int i = 0; i < kBatch; ++i) tx.send(std::make_shared<const std::string>(text));
    for (auto done = progress.finished_batch.load(); done != receivers;
         done = progress.finished_batch.load()) {
      progress.finished_batch.wait(done);
    }
  }
  { auto gone = std::move(tx); }
  work.reset();
  for (auto& worker : workers) worker.join();
  state.SetItemsProcessed(progress.delivered.load());
  state.counters["receivers"] = static_cast<double>(receivers);
}

BENCHMARK(BM_BroadcastDelivery)
    ->ArgNames({"receivers", "threads"})
    ->ArgsProduct({{1, 100, 10000}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// As a chat channel reaches its followers in the server: each follower a
// task that waits on a wake signal watching its receiver, the followers
// spread over contexts that one thread each runs, so that a message raises
// each context's followers from one job there. Items per second are
// deliveries; "publish_ns" is the sending thread's CPU time per message
// (the send and the raising of every follower), which the store's writer
// pays for each message in turn.
boost::asio::awaitable<void> follow(BroadcastReceiver<std::string> rx, Progress& progress, std::int64_t receivers) {
  auto signal = qm::runtime::WakeSignal::create(co_await boost::asio::this_coro::executor);
  rx.watch(signal);
  std::int64_t received = 0;
  for (;;) {
    signal->reset();
    bool any = false;
    for (auto item = rx.try_receive(); item.status != BroadcastStatus::Empty; item = rx.try_receive()) {
      if (item.status != BroadcastStatus::Message) {
        progress.delivered.fetch_add(received);
        co_return;
      }
      any = true;
      if (++received % kBatch == 0) {
        if (progress.finished_batch.fetch_add(1) + 1 == receivers) progress.finished_batch.notify_one();
      }
    }
    if (!any) co_await signal->wait_until(qm::runtime::Instant::max());
  }
}

std::int64_t thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void BM_FollowerDelivery(benchmark::State& state) {
  const auto receivers = static_cast<std::int64_t>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (int t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    boost::asio::use_service<qm::runtime::OneThreadContext>(*contexts.back());
    work.push_back(boost::asio::make_work_guard(*contexts.back()));
  }
  auto tx = qm::runtime::make_broadcast<std::string>(100, true);
  Progress progress;
  for (std::int64_t r = 0; r < receivers; ++r)
    boost::asio::co_spawn(*contexts[static_cast<std::size_t>(r % threads)], follow(tx.subscribe(), progress, receivers),
                          boost::asio::detached);
  std::vector<std::thread> workers;
  for (auto& context : contexts) workers.emplace_back([&io = *context] { io.run(); });
  // Until every follower watches.
  while (tx.receiver_count() != static_cast<std::size_t>(receivers)) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string text(300, 'x');
  std::int64_t publish_ns = 0, messages = 0;
  for (auto _ : state) {
    progress.finished_batch.store(0);
    for (int i = 0; i < kBatch; ++i) {
      auto message = std::make_shared<const std::string>(text);
      const std::int64_t before = thread_cpu_ns();
      tx.send(std::move(message));
      publish_ns += thread_cpu_ns() - before;
      ++messages;
    }
    for (auto done = progress.finished_batch.load(); done != receivers; done = progress.finished_batch.load()) {
      progress.finished_batch.wait(done);
    }
  }
  { auto gone = std::move(tx); }
  work.clear();
  for (auto& worker : workers) worker.join();
  state.SetItemsProcessed(progress.delivered.load());
  state.counters["publish_ns"] = messages > 0 ? static_cast<double>(publish_ns) / static_cast<double>(messages) : 0;
}

BENCHMARK(BM_FollowerDelivery)
    ->ArgNames({"receivers", "threads"})
    ->ArgsProduct({{100, 1000}, {4}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
