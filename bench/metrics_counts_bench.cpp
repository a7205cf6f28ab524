// What one metrics gathering costs in database statements on a store with
// 1,000,000 messages spread over 100 days: the statements one by one, and
// the counts as the metrics push reads them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "db/database.hpp"
#include "db/message_counts.hpp"
#include "db/statistics.hpp"
#include "base/datetime.hpp"

namespace {

using qm::db::Database;

// The store holds this many messages over this many days; both feed the spacing worked out in the
// constructor.
constexpr int kMessages = 1'000'000;
constexpr int kDays = 100;

// Accepts any result that tests true on success and carries error().display() on failure; a
// failure prints the error and aborts, so a store that was only half built is never measured.
template <class R>
void check(const R& result) {
  if (result) return;
  std::fprintf(stderr, "%s\n", result.error().display().c_str());
  std::abort();
}

class Store {
 public:
  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-metrics-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    db_ = std::move(*qm::db::open_database((dir_ / "q.db").string(), (dir_ / "drive").string(), 0));
    // All the rows go in one transaction, committed once at the end.
    auto tx = db_->begin();
    check((*tx)->execute(
        "INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (1, 'ann', 'x', 'x', 'x')"));
    check((*tx)->execute("INSERT INTO channels (id, name, created_by, created_at) VALUES (1, 'general', 1, 'x')"));
    const std::int64_t end = qm::DateTime::now().seconds;
    // Integer division: 100 × 86,400 s over 1,000,000 messages gives 8 s, not 8.64. The messages
    // therefore span 8,000,000 s (about 92.6 days), and the newest one is 8 s before now.
    const std::int64_t step = std::int64_t{kDays} * 86'400 / kMessages;
    for (int i = 0; i < kMessages; ++i) {
      auto done = (*tx)->execute(
          "INSERT INTO messages (content, user_id, channel_id, created_at) VALUES (?, 1, 1, ?)",
          "a message of an ordinary length, some forty to eighty bytes long",
          qm::DateTime::from_unix(end - (kMessages - i) * step, 123'000'000).to_rfc3339_offset());
      check(done);
    }
    check(tx->commit());
  }
  // The database is closed and released before its folder is removed, so that no open file remains
  // inside it.
  ~Store() {
    db_->close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  Database& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
};

// Built on the first call and kept until the program exits, so every benchmark below reads the
// same million rows.
Store& store() {
  static Store s;
  return s;
}

void BM_CountMessages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::db::count_messages(store().db()));
}
BENCHMARK(BM_CountMessages)->Unit(benchmark::kMillisecond);

void BM_CountMessagesToday(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::db::count_messages_today(store().db()));
}
BENCHMARK(BM_CountMessagesToday)->Unit(benchmark::kMillisecond);

void BM_DatabaseSize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::db::get_database_size(store().db()));
}
BENCHMARK(BM_DatabaseSize)->Unit(benchmark::kMillisecond);

void BM_UsersAndChannels(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::db::count_users(store().db()));
    benchmark::DoNotOptimize(qm::db::count_channels(store().db()));
  }
}
BENCHMARK(BM_UsersAndChannels)->Unit(benchmark::kMillisecond);

// The counts as the metrics push reads them, kept by the store's triggers.
void BM_KeptMessageCounts(benchmark::State& state) {
  // This first call is outside the timed loop. Each iteration then times a repeated ensure call
  // plus one read of the counts.
  if (!qm::db::ensure_message_counts(store().db())) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::db::ensure_message_counts(store().db()));
    benchmark::DoNotOptimize(qm::db::read_message_counts(store().db()));
  }
}

// What keeping them adds to storing one message and deleting it again.
void BM_StoreAndDeleteOneMessage(benchmark::State& state) {
  for (auto _ : state) {
    // Each pass takes a connection, stores one row and deletes the row with the highest id. The
    // table is back to its million messages before the next pass.
    auto connection = store().db().acquire();
    (void)(*connection)->execute(
        "INSERT INTO messages (content, user_id, channel_id, created_at) VALUES ('x', 1, 1, ?)",
        qm::DateTime::now().to_rfc3339_offset());
    (void)(*connection)->execute("DELETE FROM messages WHERE id = (SELECT MAX(id) FROM messages)");
  }
}
// Registered in this order: the first store-and-delete runs before the
// triggers exist, the second with them.
BENCHMARK(BM_StoreAndDeleteOneMessage)->Unit(benchmark::kMicrosecond)->Name("StoreAndDeleteOneMessage/plain");
BENCHMARK(BM_KeptMessageCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreAndDeleteOneMessage)->Unit(benchmark::kMicrosecond)->Name("StoreAndDeleteOneMessage/counted");

}  // namespace

BENCHMARK_MAIN();
