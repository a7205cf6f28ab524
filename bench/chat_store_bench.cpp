// The store and permission work of one accepted channel message, as the
// chat intake does it: time-out, length limit, slow-mode delay and
// send_message (the first two from memory after the first message), then the
// insert. Budget: under 100 us of CPU per message.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "db/channels.hpp"
#include "db/database.hpp"
#include "db/groups.hpp"
#include "db/hot_values.hpp"
#include "db/messages.hpp"
#include "db/moderation.hpp"
#include "db/permissions.hpp"
#include "db/seed.hpp"
#include "db/settings.hpp"

namespace {

// Each benchmark run gets its own store: one member of the Default group and one channel, both ids
// kept for the timed calls.
struct Community {
  Community() {
    // The directory is named after the process id, so runs in separate processes at the same time
    // use separate stores.
    dir = std::filesystem::temp_directory_path() / ("chat_store_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = qm::db::open_database((dir / "bench.db").string(), (dir / "drive").string(), 0).value();
    (void)qm::db::seed_defaults(*db);
    {
      auto connection = db->acquire();
      (void)(*connection)->execute(
          "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES ('member', 'x', "
          "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
      // Read on the connection that ran the insert, so it yields the new member's id.
      user_id = (*connection)->last_insert_rowid();
    }
    (void)qm::db::add_user_to_default_group(*db, user_id);
    qm::db::NewChannel channel;
    channel.name = "bench";
    channel.created_by = 1;
    channel_id = qm::db::create_channel(*db, channel).value().id;
  }
  // The store is closed before its directory is removed, so no open database file is deleted under
  // it.
  ~Community() {
    db->close();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::shared_ptr<qm::db::Database> db;
  std::int64_t user_id = 0;
  std::int64_t channel_id = 0;
};

void BM_ChannelMessageStoreWork(benchmark::State& state) {
  Community community;
  qm::db::Database& db = *community.db;
  // Each iteration is one accepted message; save_message adds a row every time, so the channel
  // grows by one message per iteration.
  for (auto _ : state) {
    auto timed_out = qm::db::is_timed_out(db, community.user_id);
    // The length limit and slow-mode delay come from the store on the first pass and from memory
    // afterwards, so later iterations time the cached path.
    auto limit = qm::db::get_server_setting_cached(db, "max_message_length");
    auto delay = qm::db::get_slow_mode_cached(db, community.channel_id);
    auto allowed = qm::db::check_permission(db, community.user_id, qm::db::Permission::SendMessage, community.channel_id);
    qm::db::NewMessage row;
    row.content = "hello everyone, a message of ordinary length";
    row.user_id = community.user_id;
    row.channel_id = community.channel_id;
    row.rich_content.emplace();
    auto saved = qm::db::save_message(db, std::move(row));
    // The results are checked only after the insert, so every iteration times all five calls. A
    // refused send_message also counts as a failure, which requires the Default group to grant it
    // on this channel.
    if (!timed_out || !limit || !delay || !allowed || !*allowed || !saved) {
      state.SkipWithError("a store call failed");
      break;
    }
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_ChannelMessageStoreWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
