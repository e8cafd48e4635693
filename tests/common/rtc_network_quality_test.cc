#include "common/rtc_network_quality.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(NetworkQualityGrade, BandsAtEveryEdge) {
  struct Case {
    int32_t loss, rtt, jitter, grade;
  };
  const Case cases[] = {
      {0, 0, 0, 1},
      {10, 200, 30, 2},  // 171 + 26 + 15 = 212
      {0, 1274, 0, 1},   // 169
      {0, 1275, 0, 2},   // 170
      {0, 2692, 0, 2},   // 358
      {0, 0, 719, 2},    // 359
      {0, 0, 720, 3},    // 360
      {0, 0, 1179, 3},   // 589
      {0, 0, 1180, 4},   // 590
      {58, 0, 0, 4},     // 994
      {0, 0, 1999, 4},   // 999
      {0, 0, 2000, 5},   // 1000
      {100, 0, 0, 5},    // 1714
      {-1, 0, 0, 0},     // -17
      {0, -8, 0, 0},     // -1
      {0, 7, 0, 1},      // terms truncate on their own: 0
      {1, 7, 1, 1},      // 17 + 0 + 0
      {-1, 150, 0, 1},   // -17 + 20 = 3
      {std::numeric_limits<int32_t>::max(), 0, 0, 5},
      {0, std::numeric_limits<int32_t>::max(), 0, 5},
      {0, 0, std::numeric_limits<int32_t>::max(), 5},
      {std::numeric_limits<int32_t>::min(), 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RTCNetworkQualityLevel(c.loss, c.rtt, c.jitter), c.grade)
        << "loss " << c.loss << " rtt " << c.rtt << " jitter " << c.jitter;
  }
}

TEST(NetworkQualityLossSequence, FirstReportAbsoluteThenHalfTheInterval) {
  struct Step {
    int64_t sent, lost;
    uint16_t loss;
  };
  const Step steps[] = {
      {1000, 20, 20},   // first report: plain per mille
      {2000, 40, 10},   // 20 per mille over the interval, halved
      {2000, 40, 0},    // no new packets sent
      {2500, 35, 0},    // the lost counter fell
      {3500, 135, 50},  // 100 of 1000 lost since the fall: 100 per mille, halved
      {3000, 140, 0},   // the sent counter fell
  };
  RTCSendLossSequence sequence;
  for (const Step& s : steps) {
    EXPECT_EQ(sequence.next(s.sent, s.lost), s.loss) << "sent " << s.sent << " lost " << s.lost;
  }
}

TEST(NetworkQualityLossSequence, NothingSentYetKeepsTheFirstReportAbsolute) {
  RTCSendLossSequence sequence;
  EXPECT_EQ(sequence.next(0, 0), 0);
  EXPECT_EQ(sequence.next(100, 10), 100);
}

TEST(NetworkQualityLossSequence, CountersBeyondThirtyTwoBitsStayInRange) {
  RTCSendLossSequence sequence;
  const int64_t big = 10'000'000'000;
  EXPECT_EQ(sequence.next(big, big / 10), 100);
  EXPECT_EQ(sequence.next(2 * big, big / 10 + big / 5), 100);
  // More lost than sent in the first report is clamped rather than wrapped.
  RTCSendLossSequence other;
  EXPECT_EQ(other.next(1, 100), 65535);
}

}  // namespace
