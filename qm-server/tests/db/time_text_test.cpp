/*
 * Checks the conversion between DateTime values and stored time text. This covers writing UTC with
 * a +00:00 offset and the shortest fraction in 3-digit groups, reading that text back exactly,
 * reading the other stored forms, and taking the date part.
 */
#include <gtest/gtest.h>

#include "db/time_text.hpp"

namespace qm::db {
namespace {

TEST(TimeText, WritesUtcWithOffsetAndTheShortestExactFraction) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  // Fractions are cut to 3, 6 or 9 digits: 120000000 ns gives .120, 123456000 gives .123456, and
  // 123456700 keeps all nine. A negative seconds value with positive nanos lands half a second
  // before the epoch.
  const Case cases[] = {
      {1741064767, 0, "2025-03-04T05:06:07+00:00"},
      {1741064767, 120'000'000, "2025-03-04T05:06:07.120+00:00"},
      {1741064767, 123'456'000, "2025-03-04T05:06:07.123456+00:00"},
      {1741064767, 123'456'700, "2025-03-04T05:06:07.123456700+00:00"},
      {1741064767, 1, "2025-03-04T05:06:07.000000001+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 500'000'000, "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    DateTime time{c.seconds, c.nanos};
    EXPECT_EQ(time_text(time), c.text);
    auto back = parse_time_text(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, time) << c.text;
  }
}

// Byte order of the texts follows time order because + sorts before . and the digit groups have
// fixed widths. A whole second therefore sorts before the same second with a fraction.
TEST(TimeText, TextsSortInTimeOrder) {
  const DateTime times[] = {{1741064767, 0}, {1741064767, 1}, {1741064767, 120'000'000},
                            {1741064767, 999'999'999}, {1741064768, 0}};
  for (std::size_t i = 0; i + 1 < std::size(times); ++i) {
    EXPECT_LT(time_text(times[i]), time_text(times[i + 1]));
  }
}

TEST(TimeText, ReadsEveryStoredForm) {
  struct Case {
    const char* text;
    const char* utc;  // null when it is no time
  };
  // Z, other offsets (converted to UTC) and the space form without a zone (read as UTC) are
  // accepted. A bare date, words, empty text and a doubled offset are not.
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07+00:00"},
      {"2025-03-04T07:06:07.5+02:00", "2025-03-04T05:06:07.500+00:00"},
      {"2025-03-04 05:06:07", "2025-03-04T05:06:07+00:00"},  // SQLite's datetime('now')
      {"2025-03-04 05:06:07.250", "2025-03-04T05:06:07.250+00:00"},
      {"2025-03-04", nullptr},
      {"permanent", nullptr},
      {"", nullptr},
      {"2025-03-04T05:06:07+00:00+00:00", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_time_text(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(time_text(*parsed), c.utc);
    }
  }
  // date_text takes the UTC day, so the last nanosecond before midnight and midnight itself give
  // different days.
  EXPECT_EQ(date_text(DateTime{1741132799, 999'999'999}), "2025-03-04");
  EXPECT_EQ(date_text(DateTime{1741132800, 0}), "2025-03-05");
}

}  // namespace
}  // namespace qm::db
