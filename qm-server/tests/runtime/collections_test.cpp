/*
 * Tests the thread-shared keyed containers ShardedMap and ShardedSet and the bounded LruMap. The
 * ShardedMap tests check that concurrent update calls on shared keys each count once. They also
 * check that the key operations report through their return values whether they inserted, removed
 * or found a key. The LruMap tests trace a sequence of puts and gets against the expected eviction
 * order, and check that peek leaves recency alone and that a capacity of 0 stores nothing.
 */
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/lru_map.hpp"
#include "runtime/sharded_map.hpp"

namespace qm::runtime {
namespace {

TEST(ShardedMap, ConcurrentUpdatesOfSharedKeysAreNeitherLostNorDoubled) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 64;
  constexpr int kRounds = 2048;
  ShardedMap<std::int64_t, int> counts(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        counts.update(i % kKeys, [](int& n) { ++n; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counts.size(), std::size_t{kKeys});
  int total = 0;
  counts.for_each([&](std::int64_t, int n) {
    // 4 threads each bump every one of the 64 keys 2048 / 64 = 32 times, so each key must end at
    // 128 and the total at 8192; a lost or doubled update shows as a different count.
    EXPECT_EQ(n, kThreads * kRounds / kKeys);
    total += n;
  });
  EXPECT_EQ(total, kThreads * kRounds);
}

TEST(ShardedMap, KeyOperations) {
  ShardedMap<std::int64_t, std::vector<int>> sessions;
  // insert_or_assign returns true only when the key was new. The second call replaces the value
  // and returns false, while try_insert leaves the existing value untouched.
  EXPECT_TRUE(sessions.insert_or_assign(1, {10}));
  EXPECT_FALSE(sessions.insert_or_assign(1, {10, 11}));
  EXPECT_FALSE(sessions.try_insert(1, {99}));
  EXPECT_EQ(sessions.get(1), (std::vector<int>{10, 11}));
  EXPECT_EQ(sessions.get(2), std::nullopt);

  // Removal decided under the same exclusive access as a check of the value,
  // as when a user's last session ends while another logs in.
  EXPECT_FALSE(sessions.remove_if(1, [](const auto& list) { return list.empty(); }));
  sessions.update_existing(1, [](auto& list) { list.clear(); });
  // The same predicate now sees the cleared list and removes the entry, returning true.
  EXPECT_TRUE(sessions.remove_if(1, [](const auto& list) { return list.empty(); }));
  EXPECT_FALSE(sessions.contains(1));
  // On a missing key, update_existing and read return false without calling the function, which
  // FAIL would catch.
  EXPECT_FALSE(sessions.update_existing(1, [](auto&) { FAIL(); }));
  EXPECT_FALSE(sessions.read(1, [](const auto&) { FAIL(); }));

  sessions.insert_or_assign(5, {1});
  // remove returns the value it took out, leaving the map empty.
  EXPECT_EQ(sessions.remove(5), (std::vector<int>{1}));
  EXPECT_TRUE(sessions.empty());
}

TEST(ShardedSet, InsertsOnceAndRemoves) {
  ShardedSet<std::int64_t> watchers;
  EXPECT_TRUE(watchers.insert(3));
  // A second insert of the same key returns false, and the size stays 1.
  EXPECT_FALSE(watchers.insert(3));
  EXPECT_EQ(watchers.size(), 1u);
  EXPECT_TRUE(watchers.remove(3));
  EXPECT_FALSE(watchers.remove(3));
  EXPECT_FALSE(watchers.contains(3));
}

TEST(LruMap, EvictsTheLeastRecentlyUsedEntry) {
  struct Step {
    char op;  // 'p' put, 'g' get
    int key;
    std::optional<int> evicted;  // for puts
    bool found;                  // for gets
  };
  // Capacity 3.
  const std::vector<Step> steps = {
      {'p', 1, std::nullopt, false}, {'p', 2, std::nullopt, false}, {'p', 3, std::nullopt, false},
      {'g', 1, std::nullopt, true},                // 1 is now the most recent: 2 is the oldest
      {'p', 4, 2, false},                          // full: evicts 2
      {'g', 2, std::nullopt, false},
      {'p', 3, std::nullopt, false},               // replacing refreshes and evicts nothing
      {'p', 5, 1, false},                          // order now 1 (oldest), 4, 3
      {'p', 6, 4, false},
      {'g', 3, std::nullopt, true}, {'g', 5, std::nullopt, true}, {'g', 6, std::nullopt, true},
  };
  LruMap<int, std::string> cache(3);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (step.op == 'p') {
      // put returns the evicted entry, if any, as a key and value pair; only its key is compared
      // with the step.
      auto evicted = cache.put(step.key, "v" + std::to_string(step.key));
      EXPECT_EQ(evicted ? std::optional<int>(evicted->first) : std::nullopt, step.evicted);
    } else {
      EXPECT_EQ(cache.get(step.key) != nullptr, step.found);
    }
    EXPECT_LE(cache.size(), 3u);
  }
  EXPECT_EQ(*cache.get(3), "v3");
}

TEST(LruMap, PeekDoesNotRefreshAndEraseFreesRoom) {
  LruMap<int, int> cache(2);
  cache.put(1, 10);
  cache.put(2, 20);
  EXPECT_EQ(*cache.peek(1), 10);
  EXPECT_EQ(cache.put(3, 30)->first, 1);  // the peek did not save it
  EXPECT_TRUE(cache.erase(2));
  // Erasing 2 left one entry, so putting 4 fills the free slot without evicting.
  EXPECT_FALSE(cache.put(4, 40).has_value());
  EXPECT_EQ(cache.size(), 2u);

  LruMap<int, int> none(0);
  // With capacity 0, put reports no eviction and get finds nothing, so the entry is never stored.
  EXPECT_FALSE(none.put(1, 1).has_value());
  EXPECT_EQ(none.get(1), nullptr);
}

}  // namespace
}  // namespace qm::runtime
