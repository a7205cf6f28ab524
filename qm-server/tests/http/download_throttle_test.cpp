// The download throttle: the byte-rate GCRA on a clock the test moves, the
// setting's reading, and the limiter a download receives as the setting
// changes (on the real store).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/settings.hpp"
#include "http/download_throttle.hpp"
#include "qm-server/tests/http/api_test_support.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"

namespace qm::http {
namespace {

using namespace std::chrono_literals;
using db::testing::await_value;

const runtime::Instant kStart = runtime::Instant(1000s);

TEST(ByteRateLimiter, ParametersFollowTheLimit) {
  struct Case {
    std::uint32_t kbps;
    std::uint64_t rate;
    std::int64_t interval_ns;
  };
  const Case cases[] = {
      {1, 1024, 976'562},
      {100, 102'400, 9'765},
      {976'562, 999'999'488, 1},
      {976'563, 1'000'000'512, 0},
      {4'194'303, 4'294'966'272, 0},
      {4'194'304, 4'294'967'295, 0},
      {4'294'967'295, 4'294'967'295, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kbps);
    ByteRateLimiter limiter(c.kbps);
    EXPECT_EQ(limiter.bytes_per_second(), c.rate);
    EXPECT_EQ(limiter.emission_interval().count(), c.interval_ns);
  }
  EXPECT_EQ(ByteRateLimiter(1).largest_chunk(), 1024u);
  EXPECT_EQ(ByteRateLimiter(3).largest_chunk(), 3072u);
  EXPECT_EQ(ByteRateLimiter(4).largest_chunk(), 4096u);
}

TEST(ByteRateLimiter, BurstFirstThenTheRate) {
  ByteRateLimiter limiter(100);  // N = 102,400 bytes/s, T = 9,765 ns
  const auto T = std::chrono::nanoseconds(9'765);
  // A new limiter has its whole burst at once.
  EXPECT_TRUE(limiter.admit(102'400, kStart).admitted);
  // The next 4096 bytes wait for their cells, to the nanosecond.
  auto refused = limiter.admit(4096, kStart);
  EXPECT_FALSE(refused.admitted);
  ASSERT_TRUE(refused.retry_at);
  EXPECT_EQ(*refused.retry_at, kStart + T * 4095);
  EXPECT_FALSE(limiter.admit(4096, *refused.retry_at - 1ns).admitted);
  EXPECT_TRUE(limiter.admit(4096, *refused.retry_at).admitted);
  // More than the burst at once can never pass; nothing changes.
  auto never = limiter.admit(102'401, kStart + 1h);
  EXPECT_FALSE(never.admitted);
  EXPECT_FALSE(never.retry_at);

  // Sending 4096-byte chunks as soon as admitted for 10 s after the burst:
  // the rate, N bytes per second (plus the burst).
  ByteRateLimiter paced(100);
  std::uint64_t sent = 0;
  runtime::Instant now = kStart;
  while (now < kStart + 10s) {
    auto decision = paced.admit(4096, now);
    if (decision.admitted) {
      sent += 4096;
    } else {
      now = *decision.retry_at;
    }
  }
  EXPECT_NEAR(static_cast<double>(sent), 102'400.0 * 11, 4096.0 * 2);
}

TEST(ByteRateLimiter, WaitingBodiesAreSpreadOverTheChunksToCome) {
  ByteRateLimiter limiter(100);  // T = 9,765 ns: 4096 bytes take 40 ms
  EXPECT_EQ(limiter.wait_spread(4096).count(), 0) << "alone, a body asks again at the earliest time";
  {
    std::vector<std::unique_ptr<ByteRateLimiter::Waiting>> waiting;
    for (int i = 0; i < 10; ++i) waiting.push_back(std::make_unique<ByteRateLimiter::Waiting>(limiter));
    std::int64_t longest = 0;
    for (int i = 0; i < 1000; ++i) {
      auto spread = limiter.wait_spread(4096).count();
      EXPECT_GE(spread, 0);
      EXPECT_LE(spread, 10 * 4096 * 9'765);
      longest = std::max(longest, spread);
    }
    EXPECT_GT(longest, 4096 * 9'765) << "the turns reach beyond the next chunk";
    for (int i = 0; i < 1000; ++i) waiting.push_back(std::make_unique<ByteRateLimiter::Waiting>(limiter));
    for (int i = 0; i < 100; ++i) EXPECT_LE(limiter.wait_spread(4096).count(), 1'000'000'000);
  }
  EXPECT_EQ(limiter.wait_spread(4096).count(), 0);
}

TEST(ByteRateLimiter, UnlimitedBeyondANanosecondPerByte) {
  ByteRateLimiter limiter(976'563);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.admit(1 << 20, kStart).admitted);
}

TEST(ByteRateLimiter, ConcurrentAdmissionsNeverPassMoreThanTheBurst) {
  // Four threads draw at one instant: together they get the burst, not more.
  ByteRateLimiter limiter(64);  // N = 65,536
  std::atomic<std::uint64_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (limiter.admit(1000, kStart).admitted) admitted += 1000;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(admitted.load(), 65'000u);
  EXPECT_LE(admitted.load(), 66'000u);
}

TEST(DownloadLimitSetting, ReadsAnUnsignedThirtyTwoBitNumber) {
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 0}, {"0", 0},          {"100", 100},       {"+100", 100},       {"", 0},
      {"abc", 0},        {"-5", 0},         {" 100", 0},        {"100 ", 0},         {"1e3", 0},
      {"4294967295", 4'294'967'295u},       {"4294967296", 0},  {"++1", 0},          {"0100", 100},
  };
  for (const auto& [stored, kbps] : cases) {
    EXPECT_EQ(parse_download_limit_kbps(stored), kbps) << stored.value_or("<none>");
  }
}

class DownloadLimiterTest : public testing::ApiTest {
 protected:
  void store(const std::string& value) { ASSERT_TRUE(db::set_server_setting(*state->db, "max_download_speed_kbps", value)); }
  std::shared_ptr<ByteRateLimiter> limiter() { return await_value(get_download_limiter(http)); }
  // As if the setting had last been read `ago`.
  void checked(std::chrono::steady_clock::duration ago) {
    http->download_throttle.checked_at = std::chrono::steady_clock::now() - ago;
  }
};

TEST_F(DownloadLimiterTest, FollowsTheSettingAtMostEveryFiveSeconds) {
  // Started without a limit.
  EXPECT_EQ(limiter(), nullptr);

  store("+100");
  checked(3s);
  EXPECT_EQ(limiter(), nullptr) << "read again before 5 s";
  checked(5s);
  auto first = limiter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->bytes_per_second(), 102'400u);
  EXPECT_EQ(http->download_throttle.kbps, 100u);

  // Read again and found unchanged: the same limiter, its state kept.
  const auto drained_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(first->admit(102'400, drained_at).admitted);
  checked(6s);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(limiter(), first);
  EXPECT_GE(http->download_throttle.checked_at, before);
  EXPECT_FALSE(first->admit(4096, drained_at).admitted) << "its burst is still spent";

  // Changed to 200: within 5 s the old one; afterwards a new one with a full
  // burst, while the old one lives on with whoever holds it.
  store("200");
  checked(3s);
  EXPECT_EQ(limiter(), first);
  checked(5s);
  auto second = limiter();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->bytes_per_second(), 204'800u);
  EXPECT_TRUE(second->admit(204'800, std::chrono::steady_clock::now()).admitted);
  EXPECT_EQ(first->bytes_per_second(), 102'400u);
}

TEST_F(DownloadLimiterTest, UnreadableValuesAndStoreFailuresMeanNoLimit) {
  for (const char* value : {"0", "abc", "-100", " 100", "4294967296"}) {
    store("100");
    checked(5s);
    ASSERT_NE(limiter(), nullptr);
    store(value);
    checked(5s);
    EXPECT_EQ(limiter(), nullptr) << value;
  }
  store("100");
  checked(5s);
  ASSERT_NE(limiter(), nullptr);
  exec("DROP TABLE server_settings");
  checked(5s);
  EXPECT_EQ(limiter(), nullptr);
  EXPECT_EQ(http->download_throttle.kbps, 0u);
}

}  // namespace
}  // namespace qm::http
