/*
 * Feeds the limiter hand-picked millisecond times instead of a real clock, so that its line
 * budget, suppressed count and interval edges are checked to the exact millisecond.
 */
#include "source/log_rate_limiter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using platform::LogRateLimiter;

TEST(LogRateLimiter, AdmitsTheFirstLinesOfAnIntervalAndSumsUpTheRest) {
  LogRateLimiter limiter(3, 1000);
  for (uint32_t at : {0u, 10u, 20u}) EXPECT_TRUE(limiter.admit(at));
  for (uint32_t at : {30u, 40u, 500u, 999u}) EXPECT_FALSE(limiter.admit(at));
  // No summary while the interval runs.
  EXPECT_EQ(limiter.takeSuppressed(999), 0u);
  EXPECT_EQ(limiter.takeSuppressed(1000), 4u);
  EXPECT_EQ(limiter.takeSuppressed(3000), 0u);  // counted once
  // The summary started a fresh interval.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(1001));
  EXPECT_FALSE(limiter.admit(1002));
}

TEST(LogRateLimiter, AQuietIntervalStartsAfresh) {
  LogRateLimiter limiter(1, 1000);
  EXPECT_TRUE(limiter.admit(0));
  // This line opens an interval at 1500, not at a multiple of 1000, so the summary comes due at
  // 2500.
  EXPECT_TRUE(limiter.admit(1500));
  EXPECT_FALSE(limiter.admit(1600));
  EXPECT_EQ(limiter.takeSuppressed(2499), 0u);
  EXPECT_EQ(limiter.takeSuppressed(2500), 1u);
}

TEST(LogRateLimiter, IntervalsSpanTheWrapOfTheMillisecondClock) {
  LogRateLimiter limiter(1, 1000);
  // Elapsed time has to survive unsigned wrap: at start + 1000 the clock reads 899, yet 899 -
  // start is still 1000.
  const uint32_t start = UINT32_MAX - 100;
  EXPECT_TRUE(limiter.admit(start));
  EXPECT_FALSE(limiter.admit(start + 50));
  EXPECT_EQ(limiter.takeSuppressed(start + 999), 0u);  // 898 after the wrap
  EXPECT_EQ(limiter.takeSuppressed(start + 1000), 1u);
}

}  // namespace
