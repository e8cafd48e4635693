#include "tests/interop/browser_harness.h"

#include <gtest/gtest.h>

using namespace interop;

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

class BrowserHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = BrowserHarness::unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(harness.open("harness_check.html", error)) << error;
  }
  BrowserHarness harness;
};

}  // namespace

// The page comes up in the browser and messages go both ways, text intact.
TEST_F(BrowserHarnessTest, PageAnswersOverTheWebSocket) {
  auto m = message("echo");
  m["text"] = "grüße \"quoted\" \u2603";
  harness.send(m);
  auto echo = harness.receive("echo", kTimeout);
  ASSERT_TRUE(echo) << harness.pageError();
  EXPECT_EQ(m["text"], (*echo)["text"]);
}

// The fake camera and microphone are granted without a prompt.
TEST_F(BrowserHarnessTest, FakeDevicesAreGranted) {
  harness.send(message("devices"));
  auto devices = harness.receive("devices", kTimeout);
  ASSERT_TRUE(devices) << harness.pageError();
  ASSERT_EQ(2u, (*devices)["kinds"].size());
  EXPECT_EQ("audio", (*devices)["kinds"][0].asString());
  EXPECT_EQ("video", (*devices)["kinds"][1].asString());
}

// What fails on the page reaches the test as the page's error, and ends the wait at once.
TEST_F(BrowserHarnessTest, PageErrorsEndTheWait) {
  harness.send(message("throw"));
  EXPECT_FALSE(harness.receive("never", std::chrono::seconds(60)));
  EXPECT_NE(std::string::npos, harness.pageError().find("thrown on request"));
}
