// The SDK version text announced at log-in.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "signal/rtc_sdk_version.h"
#include "signal/rtc_signal_settings.h"

namespace {

// Empty text fails, so a version that ends in its dash does not pass as having a revision. The
// loop variable is unsigned because the ctype functions are undefined for negative values other
// than EOF.
bool allOf(const std::string& text, int (*is)(int)) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is(c)) return false;
  }
  return true;
}

// "ios_", the project's "major.minor.patch", "-" and the source revision (hex or "unknown").
TEST(SdkVersion, IsIosFollowedByTheVersionAndTheRevision) {
  const std::string version = rtcSdkVersion();
  ASSERT_EQ(version.rfind("ios_", 0), 0u) << version;
  const std::string tag = version.substr(4);
  const size_t dash = tag.find('-');
  // Has to stop the test: npos + 1 wraps to 0, and the whole tag would be taken for the revision.
  // With "ios_1.2.3-ab" the tag is "1.2.3-ab", the number "1.2.3" and the revision "ab".
  ASSERT_NE(dash, std::string::npos) << version;
  const std::string number = tag.substr(0, dash);
  const std::string revision = tag.substr(dash + 1);
  size_t dots = 0;
  for (char c : number) dots += c == '.';
  EXPECT_EQ(dots, 2u) << version;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(number.front())) &&
              std::isdigit(static_cast<unsigned char>(number.back())))
      << version;
  EXPECT_TRUE(revision == "unknown" || allOf(revision, isxdigit)) << version;
  EXPECT_NE(version, "ios_dev");
}

TEST(SdkVersion, IsWhatSettingsAnnounceUnlessTheyChooseAnother) {
  // Leaves sdkVersion() to the base class, so the comparison below is with the inherited default.
  struct Plain : RtcSignalSettings {
    bool hasAudio() const override { return true; }
    bool hasVideo() const override { return true; }
    bool hasRemoteAudio() const override { return true; }
    bool hasRemoteVideo() const override { return true; }
    bool isAutoSubscribe() const override { return true; }
    bool enablePruneSignal() const override { return false; }
    std::string audioCodecName() const override { return "opus"; }
  };
  EXPECT_EQ(Plain().sdkVersion(), rtcSdkVersion());
}

}  // namespace
