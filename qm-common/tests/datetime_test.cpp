/*
 * Tests qm::DateTime and parse_rfc3339: formatting prints an RFC 3339 fraction of zero, three, six
 * or nine digits, and that text parses back to the same instant. Any accepted offset or separator
 * spelling parses into the same UTC time, while malformed or impossible dates are refused.
 */
#include <gtest/gtest.h>

#include "base/datetime.hpp"

using qm::DateTime;
using qm::parse_rfc3339;

TEST(DateTime, FractionHasZeroThreeSixOrNineDigits) {
  const std::int64_t t = 1772352900;  // 2026-03-01T08:15:00Z
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // Trailing zeros set the width: 250'001'000 needs six digits, so it prints .250001 and not
  // .250001000.
  const Case cases[] = {
      {0, "2026-03-01T08:15:00Z"},
      {250'000'000, "2026-03-01T08:15:00.250Z"},
      {250'001'000, "2026-03-01T08:15:00.250001Z"},
      {250'000'001, "2026-03-01T08:15:00.250000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::from_unix(t, c.nanos).to_rfc3339_z(), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), DateTime::from_unix(t, c.nanos));
  }
  EXPECT_EQ(DateTime::from_unix(t).to_rfc3339_offset(), "2026-03-01T08:15:00+00:00");
  EXPECT_EQ(DateTime::from_unix(t).format("%Y%m%d_%H%M%S"), "20260301_081500");
}

TEST(DateTime, ParsesAnyOffsetIntoUtc) {
  const auto expected = DateTime::from_unix(1772352900);
  for (const char* text : {"2026-03-01T08:15:00Z", "2026-03-01t08:15:00z", "2026-03-01 08:15:00Z",
                           "2026-03-01T10:15:00+02:00", "2026-03-01T07:45:00-00:30",
                           "2026-03-01T08:15:00+00:00", "2026-03-01T08:15:00UTC"}) {
    EXPECT_EQ(parse_rfc3339(text), expected) << text;
  }
  for (const char* text : {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T08:15:00",
                           "2026-03-01T08:15:00.Z", "2026-03-01T24:00:00Z", "x026-03-01T08:15:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
  // Half a second before the epoch equals from_unix(-1, 500'000'000): the seconds round down and
  // the nanos stay non-negative.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"), DateTime::from_unix(-1, 500'000'000));
  EXPECT_EQ(DateTime::from_unix(-1, 500'000'000).to_rfc3339_z(), "1969-12-31T23:59:59.500Z");
}
