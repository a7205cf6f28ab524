// Delivery of one broadcast message to many receivers, each a coroutine on
// an io_context, as one server message reaches every subscribed session.
// Items per second are deliveries: messages times receivers.
#include <atomic>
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

#include "runtime/broadcast.hpp"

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

}  // namespace

BENCHMARK_MAIN();
