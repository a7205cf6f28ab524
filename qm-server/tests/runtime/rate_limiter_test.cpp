#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/rate_limiter.hpp"

namespace qm::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class FakeClock {
 public:
  Clock source() {
    return [this] { return now; };
  }
  void advance(nanoseconds d) { now += d; }
  Instant now{seconds(1000)};
};

int passes(KeyedRateLimiter<std::int64_t>& limiter, std::int64_t key, int attempts) {
  int passed = 0;
  for (int i = 0; i < attempts; ++i) passed += limiter.check(key) ? 1 : 0;
  return passed;
}

// The per-user send rate: 4 per second, bursts of 20.
TEST(KeyedRateLimiter, SendRateBurstAndRefill) {
  struct Case {
    const char* name;
    nanoseconds wait_after_burst;
    int attempts;
    int expected_passes;
  };
  const Case cases[] = {
      {"21st at once", nanoseconds(0), 1, 0},
      {"just under one interval", milliseconds(250) - nanoseconds(1), 1, 0},
      {"one interval", milliseconds(250), 2, 1},
      {"two seconds refill eight", seconds(2), 10, 8},
      {"a long quiet spell gives the burst back, not more", seconds(60), 25, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    KeyedRateLimiter<std::int64_t> limiter(RateQuota::per_second(4, 20), clock.source());
    ASSERT_EQ(passes(limiter, 7, 20), 20);
    clock.advance(c.wait_after_burst);
    EXPECT_EQ(passes(limiter, 7, c.attempts), c.expected_passes);
  }
}

TEST(KeyedRateLimiter, KeysHaveTheirOwnCells) {
  FakeClock clock;
  KeyedRateLimiter<std::int64_t> limiter(RateQuota::per_second(4, 20), clock.source());
  EXPECT_EQ(passes(limiter, 1, 30), 20);
  EXPECT_EQ(passes(limiter, 2, 30), 20);
  EXPECT_EQ(limiter.key_count(), 2u);
}

// Keys whose allowance is whole again are dropped by a check, at most once a
// minute, and a dropped key answers as it would have: callers keyed by
// outside addresses cannot grow the map without bound.
TEST(KeyedRateLimiter, IdleKeysArePrunedWithoutChangingAnyAnswer) {
  FakeClock clock;
  KeyedRateLimiter<std::int64_t> limiter(RateQuota::per_minute(30, 30), clock.source());
  for (std::int64_t key = 0; key < 1000; ++key) EXPECT_TRUE(limiter.check(key));
  EXPECT_EQ(passes(limiter, 7, 40), 29);  // key 7 is emptied: its allowance comes back in 60 s
  clock.advance(seconds(59));
  EXPECT_TRUE(limiter.check(5000));
  EXPECT_EQ(limiter.key_count(), 1001u);  // not yet a minute since the limiter began
  clock.advance(seconds(2));
  EXPECT_TRUE(limiter.check(5001));
  // Every key whose allowance was whole again went (key 7's came back at
  // 60 s, 5000's at 61 s); the new one stays.
  EXPECT_EQ(limiter.key_count(), 1u);
  EXPECT_EQ(passes(limiter, 7, 40), 30);
  clock.advance(seconds(60));
  EXPECT_EQ(limiter.prune(clock.now), 2u);
  EXPECT_EQ(limiter.key_count(), 0u);
}

// The incoming-webhook limit: 30 per minute, bursts of 30.
TEST(KeyedRateLimiter, PerMinuteQuota) {
  FakeClock clock;
  KeyedRateLimiter<std::string> limiter(RateQuota::per_minute(30, 30), clock.source());
  int passed = 0;
  for (int i = 0; i < 40; ++i) passed += limiter.check("203.0.113.7") ? 1 : 0;
  EXPECT_EQ(passed, 30);
  clock.advance(seconds(2) - nanoseconds(1));
  EXPECT_FALSE(limiter.check("203.0.113.7"));
  clock.advance(nanoseconds(1));
  EXPECT_TRUE(limiter.check("203.0.113.7"));
}

TEST(KeyedRateLimiter, ConcurrentChecksOfOneKeyNeverExceedTheBurst) {
  FakeClock clock;  // frozen: no refill while the threads run
  KeyedRateLimiter<std::int64_t> limiter(RateQuota::per_second(4, 20), clock.source());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) passed += limiter.check(42) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 20);
}

TEST(RateLimiter, UnkeyedLimit) {
  FakeClock clock;
  RateLimiter limiter(RateQuota::per_second(2, 3), clock.source());
  EXPECT_TRUE(limiter.check());
  EXPECT_TRUE(limiter.check());
  EXPECT_TRUE(limiter.check());
  EXPECT_FALSE(limiter.check());
  clock.advance(milliseconds(500));
  EXPECT_TRUE(limiter.check());
  EXPECT_FALSE(limiter.check());
}

}  // namespace
}  // namespace qm::runtime
