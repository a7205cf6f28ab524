/*
 * Checks FailedLoginTracker: record returns true on an address's tenth failure within 60 s of its
 * first, counts each address apart, and starts afresh after a ban or once the window has ended.
 * forget clears an address, and a record made well after the others leaves only its own entry.
 */
#include <gtest/gtest.h>

#include "session/failed_logins.hpp"

namespace {

using qm::session::FailedLoginTracker;
using std::chrono::seconds;

const FailedLoginTracker::Clock::time_point kStart{seconds(1000)};

TEST(FailedLoginTracker, TenthFailureInsideTheWindowBans) {
  FailedLoginTracker tracker;
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tracker.record("1.2.3.4", kStart + seconds(i)));
  EXPECT_FALSE(tracker.record("5.6.7.8", kStart));  // counted apart
  // Exactly 60 s after the window opened is still inside it.
  EXPECT_TRUE(tracker.record("1.2.3.4", kStart + seconds(60)));
  // The entry is gone: the next failure starts a new count.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tracker.record("1.2.3.4", kStart + seconds(61)));
  EXPECT_TRUE(tracker.record("1.2.3.4", kStart + seconds(62)));
}

TEST(FailedLoginTracker, WindowIsFixedNotSliding) {
  FailedLoginTracker tracker;
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tracker.record("a", kStart + seconds(i)));
  // 61 s after kStart the first window is over, so this failure opens a new one at count 1; eight
  // more make nine and the one at 63 s is the tenth.
  EXPECT_FALSE(tracker.record("a", kStart + seconds(61)));  // new window, count 1
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(tracker.record("a", kStart + seconds(62)));
  EXPECT_TRUE(tracker.record("a", kStart + seconds(63)));
}

TEST(FailedLoginTracker, ForgetAndPruneKeepTheTableSmall) {
  FailedLoginTracker tracker;
  tracker.record("a", kStart);
  tracker.forget("a");
  // Without forget the first of these would be the second failure and the last the tenth; none of
  // them bans.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tracker.record("a", kStart));
  for (int i = 0; i < 100; ++i) tracker.record("addr" + std::to_string(i), kStart);
  EXPECT_EQ(tracker.size(), 101u);
  tracker.record("late", kStart + seconds(200));
  // 200 s after kStart every earlier window has ended, and only the new entry is left.
  EXPECT_EQ(tracker.size(), 1u);
}

}  // namespace
