// What one page of history costs, the request every channel switch makes: a
// store of 1,000,000 messages, 800,000 over 50 channels and 200,000 over
// 10,000 direct-message pairs (one of them a long conversation of 10,000),
// with an attachment on every 20th message and two reactions on every 10th.
// Pages of a channel from the top and from deep inside, pages of direct
// conversations, and the channel list with its unread counts. Also what a
// session pays to cut a published channel list to what its user may view:
// one check for the whole list against one check per channel, and what each
// forwarded channel message pays while nobody's grants change.
//
// Set QM_HISTORY_BENCH_NO_INDEXES=1 to drop the message indexes after the
// store is built, for the figures of a store without them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/channels.hpp"
#include "db/database.hpp"
#include "db/groups.hpp"
#include "db/messages.hpp"
#include "db/permissions.hpp"
#include "db/seed.hpp"
#include "base/datetime.hpp"

namespace {

using qm::db::Database;

constexpr int kUsers = 200;
constexpr int kChannels = 50;
constexpr int kChannelMessages = 800'000;
constexpr int kPairs = 10'000;
constexpr int kLongConversation = 10'000;
constexpr int kDirectMessages = 200'000;
constexpr std::int64_t kPageSize = 100;
// A member of the Default group only.
constexpr std::int64_t kMember = 3;

template <class R>
void check(const R& result, int line = __builtin_LINE()) {
  if (result) return;
  std::fprintf(stderr, "line %d: %s\n", line, result.error().display().c_str());
  std::abort();
}

struct Pair {
  std::int64_t a = 0;
  std::int64_t b = 0;
};

class Store {
 public:
  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-history-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = qm::db::open_database((dir_ / "q.db").string(), (dir_ / "drive").string(), 0);
    check(opened);
    db_ = std::move(*opened);
    fill();
    if (const char* drop = std::getenv("QM_HISTORY_BENCH_NO_INDEXES"); drop && std::string(drop) == "1") {
      auto connection = db_->acquire();
      check(connection);
      for (const char* index : {"idx_messages_channel", "idx_messages_channel_created", "idx_messages_direct_pair",
                                "idx_messages_direct_to", "idx_attachments_message"}) {
        check((*connection)->execute(std::string("DROP INDEX IF EXISTS ") + index));
      }
    }
  }
  ~Store() {
    db_->close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Database& db() { return *db_; }
  // A channel in the middle of the list, and a message id halfway through it.
  std::int64_t channel() const { return 25; }
  std::int64_t deep_before_id() const { return deep_before_id_; }
  const std::vector<Pair>& pairs() const { return pairs_; }
  Pair long_pair() const { return pairs_.front(); }
  std::int64_t long_deep_before_id() const { return long_deep_before_id_; }

 private:
  void fill() {
    auto tx = db_->begin();
    check(tx);
    auto& c = tx->connection();
    for (int u = 1; u <= kUsers; ++u) {
      check(c.execute("INSERT INTO users (id, username, password_hash, created_at, last_seen) VALUES (?, ?, 'x', ?, ?)",
                      std::int64_t{u}, "user" + std::to_string(u), "2026-01-01T00:00:00+00:00",
                      "2026-01-01T00:00:00+00:00"));
    }
    for (int ch = 1; ch <= kChannels; ++ch) {
      check(c.execute("INSERT INTO channels (id, name, created_by, position, created_at) VALUES (?, ?, 1, ?, ?)",
                      std::int64_t{ch}, "channel" + std::to_string(ch), std::int64_t{ch - 1},
                      "2026-01-01T00:00:00+00:00"));
    }
    // Distinct pairs of distinct users; the first one is the long conversation.
    for (int a = 1; a <= kUsers && static_cast<int>(pairs_.size()) < kPairs; ++a) {
      for (int b = a + 1; b <= kUsers && static_cast<int>(pairs_.size()) < kPairs; ++b) pairs_.push_back({a, b});
    }

    const int total = kChannelMessages + kDirectMessages;
    const std::int64_t start = qm::DateTime::now().seconds - total;
    int channel_sent = 0;
    int direct_sent = 0;
    int long_sent = 0;
    std::int64_t deep_count = 0;
    std::int64_t long_count = 0;
    for (int i = 0; i < total; ++i) {
      const std::string created = qm::DateTime::from_unix(start + i, 250'000'000).to_rfc3339_offset();
      const std::int64_t author = 1 + (std::int64_t{i} * 7919) % kUsers;
      // Channel and direct messages interleave, as on a real server.
      const bool direct = (i % 5 == 4 && direct_sent < kDirectMessages) || channel_sent == kChannelMessages;
      std::int64_t id = 0;
      if (!direct) {
        const std::int64_t channel_id = 1 + channel_sent % kChannels;
        ++channel_sent;
        check(c.execute("INSERT INTO messages (content, user_id, channel_id, created_at) VALUES (?, ?, ?, ?)",
                        "a message of an ordinary length, some forty to eighty bytes long", author, channel_id,
                        created));
        id = c.last_insert_rowid();
        if (channel_id == channel() && ++deep_count == kChannelMessages / kChannels / 2) deep_before_id_ = id;
      } else {
        // Every tenth direct message belongs to the long conversation until
        // it is complete; the rest go round the other pairs.
        Pair pair;
        if (direct_sent % 10 == 0 && long_sent < kLongConversation) {
          pair = pairs_.front();
          ++long_sent;
        } else {
          pair = pairs_[1 + direct_sent % (kPairs - 1)];
        }
        ++direct_sent;
        const bool forth = direct_sent % 2 == 0;
        check(c.execute("INSERT INTO messages (content, user_id, recipient_id, created_at) VALUES (?, ?, ?, ?)",
                        "a direct message of an ordinary length", forth ? pair.a : pair.b, forth ? pair.b : pair.a,
                        created));
        id = c.last_insert_rowid();
        if (pair.a == pairs_.front().a && pair.b == pairs_.front().b && ++long_count == kLongConversation / 2) {
          long_deep_before_id_ = id;
        }
      }
      if (i % 20 == 0) {
        check(c.execute(
            "INSERT INTO attachments (message_id, filename, file_type, size, url, thumbnail_url, created_at) "
            "VALUES (?, 'photo.jpg', 'image/jpeg', 123456, '/api/files/x_photo.jpg', NULL, ?)",
            id, created));
      }
      if (i % 10 == 0) {
        for (std::int64_t reactor : {std::int64_t{1}, std::int64_t{2}}) {
          check(c.execute("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, ?, ?)",
                          id, reactor, "👍", created));
        }
      }
    }
    check(tx->commit());
    check(qm::db::seed_defaults(*db_));
    check(qm::db::add_user_to_default_group(*db_, kMember));
    // User 1 has read channel 25 up to its deep id's time.
    auto connection = db_->acquire();
    check(connection);
    check((*connection)->execute(
        "INSERT INTO channel_states (user_id, channel_id, last_read_at) "
        "SELECT 1, 25, created_at FROM messages WHERE id = ?",
        deep_before_id_));
  }

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  std::vector<Pair> pairs_;
  std::int64_t deep_before_id_ = 0;
  std::int64_t long_deep_before_id_ = 0;
};

Store& store() {
  static Store s;
  return s;
}

void expect_page(const qm::AppResult<qm::db::HistoryPage>& page, benchmark::State& state) {
  check(page);
  if (page->messages.empty()) state.SkipWithError("empty page");
}

void BM_ChannelHistoryFirstPage(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto page = qm::db::get_channel_history(s.db(), s.channel(), std::nullopt, kPageSize);
    expect_page(page, state);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ChannelHistoryFirstPage)->Unit(benchmark::kMillisecond);

void BM_ChannelHistoryDeepPage(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto page = qm::db::get_channel_history(s.db(), s.channel(), s.deep_before_id(), kPageSize);
    expect_page(page, state);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ChannelHistoryDeepPage)->Unit(benchmark::kMillisecond);

void BM_PrivateHistoryFirstPage(benchmark::State& state) {
  Store& s = store();
  std::size_t next = 1;
  for (auto _ : state) {
    const Pair pair = s.pairs()[next];
    next = next % (s.pairs().size() - 1) + 1;
    auto page = qm::db::get_private_history(s.db(), pair.a, pair.b, std::nullopt, kPageSize);
    expect_page(page, state);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PrivateHistoryFirstPage)->Unit(benchmark::kMillisecond);

void BM_PrivateHistoryLongConversationDeepPage(benchmark::State& state) {
  Store& s = store();
  const Pair pair = s.long_pair();
  for (auto _ : state) {
    auto page = qm::db::get_private_history(s.db(), pair.b, pair.a, s.long_deep_before_id(), kPageSize);
    expect_page(page, state);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PrivateHistoryLongConversationDeepPage)->Unit(benchmark::kMillisecond);

// The channel list with unread counts, as GetChannels and the log-in read it:
// user 1 has read half of one channel and nothing of the others.
void BM_ChannelListWithUnreadCounts(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto channels = qm::db::get_channels(s.db(), std::int64_t{1});
    check(channels);
    benchmark::DoNotOptimize(channels);
  }
}
BENCHMARK(BM_ChannelListWithUnreadCounts)->Unit(benchmark::kMillisecond);

std::vector<std::int64_t> all_channel_ids() {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= kChannels; ++id) ids.push_back(id);
  return ids;
}

void BM_ChannelListVisibilityAtOnce(benchmark::State& state) {
  Store& s = store();
  const auto ids = all_channel_ids();
  for (auto _ : state) {
    auto allowed = qm::db::can_access_channels(s.db(), kMember, ids);
    check(allowed);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_ChannelListVisibilityAtOnce)->Unit(benchmark::kMicrosecond);

void BM_ChannelListVisibilityOneByOne(benchmark::State& state) {
  Store& s = store();
  const auto ids = all_channel_ids();
  for (auto _ : state) {
    for (std::int64_t id : ids) {
      auto allowed = qm::db::can_access_channel(s.db(), kMember, id);
      check(allowed);
      benchmark::DoNotOptimize(allowed);
    }
  }
}
BENCHMARK(BM_ChannelListVisibilityOneByOne)->Unit(benchmark::kMicrosecond);

// The test before each forwarded channel message while no grants change.
void BM_ForwardedMessageGrantsUnchanged(benchmark::State& state) {
  Store& s = store();
  const std::uint64_t seen = s.db().permission_cache().generation();
  for (auto _ : state) {
    bool unchanged = s.db().permission_cache().generation() == seen;
    benchmark::DoNotOptimize(unchanged);
  }
}
BENCHMARK(BM_ForwardedMessageGrantsUnchanged);

}  // namespace

BENCHMARK_MAIN();
