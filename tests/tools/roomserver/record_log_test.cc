/*
 * Checks that a bounded log drops its oldest records first, whether the count or the byte total
 * runs over, and that a filtered read keeps insertion order.
 */
#include "tools/roomserver/record_log.h"

#include <gtest/gtest.h>

namespace roomserver {
namespace {

TEST(RecordLog, KeepsTheLatestWithinItsCountAndSize) {
  struct Case {
    const char* name;
    size_t maxCount;
    size_t maxBytes;
    std::vector<size_t> sizes;  // record i has size sizes[i]
    std::vector<int> kept;
    size_t bytes;
  } cases[] = {
      {"within both bounds", 4, 100, {10, 20, 30}, {0, 1, 2}, 60},
      {"count bound drops the oldest", 2, 100, {10, 20, 30}, {1, 2}, 50},
      {"size bound drops the oldest", 10, 50, {10, 20, 30}, {1, 2}, 50},
      {"size bound drops several", 10, 50, {10, 20, 15, 45}, {3}, 45},
      {"a record over the budget is kept alone", 10, 50, {10, 80}, {1}, 80},
      {"and leaves when the next comes", 10, 50, {80, 10}, {1}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLog<int> log(c.maxCount, c.maxBytes);
    // Sizes 10, 20, 15 and 45 add up to 90 against a budget of 50. Taking off the oldest gives 80,
    // 60, then 45, so record 3 alone is kept.
    for (size_t i = 0; i < c.sizes.size(); ++i) log.add(static_cast<int>(i), c.sizes[i]);
    EXPECT_EQ(log.all(), c.kept);
    EXPECT_EQ(log.bytes(), c.bytes);
  }
}

TEST(RecordLog, SelectsInOrder) {
  RecordLog<int> log(10, 100);
  for (int i = 0; i < 6; ++i) log.add(i, 1);
  EXPECT_EQ(log.select([](int v) { return v % 2 == 1; }), (std::vector<int>{1, 3, 5}));
}

}  // namespace
}  // namespace roomserver
