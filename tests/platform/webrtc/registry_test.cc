/*
 * Checks the list of pending transport clears, filled through QRTCSetting and consumed by Take,
 * and the shape of the build version string.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/qrtc_setting.h"

// One clear per entry, first match only, other entries keep their order.
TEST(ClearVideoTransportRegistry, TakesOneEntryPerClear) {
  auto& r = ClearVideoTransportRegistry::Instance();
  // The registry is shared by the process, so entries left by other tests are removed first.
  QRTCSetting::destroyVideoTransport();
  QRTCSetting::clearVideoTransport(7);
  QRTCSetting::clearVideoTransport(9);
  QRTCSetting::clearVideoTransport(7);
  QRTCSetting::clearVideoTransport((int64_t(1) << 32) | 5);  // only the low 32 bits count
  EXPECT_EQ((std::vector<uint32_t>{7, 9, 7, 5}), r.Entries());
  EXPECT_TRUE(r.Take(7));
  EXPECT_EQ((std::vector<uint32_t>{9, 7, 5}), r.Entries());
  // Takes the second 7, leaving 9 and 5, so the next attempt finds none.
  EXPECT_TRUE(r.Take(7));
  EXPECT_FALSE(r.Take(7));
  EXPECT_TRUE(r.Take(5));
  QRTCSetting::destroyVideoTransport();
  EXPECT_FALSE(r.Take(9));
  QRTCSetting::destroyVideoTransport();
  EXPECT_TRUE(r.Entries().empty());
}

TEST(QRTCSetting, BuildVersionIsVersionUnderscoreCommit) {
  std::string v = QRTCSetting::getGitVersion();
  auto underscore = v.find('_');
  ASSERT_NE(std::string::npos, underscore);
  EXPECT_EQ(2, std::count(v.begin(), v.begin() + underscore, '.'));
  EXPECT_EQ(10u, v.size() - underscore - 1);
}
