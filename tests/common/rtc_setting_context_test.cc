/*
 * Checks the stored settings of RTCSettingContext, their defaults and the values derived from
 * them. Frame rate and size are read out of the capture record, and the screen share width and
 * height are parsed from a resolution text such as "720x1280". loadDefault puts back some of the
 * settings and leaves others as they are, so the tests first move both kinds away from their
 * defaults. The static helpers are also tested directly, without a context.
 */
#include "common/rtc_setting_context.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(RTCSettingContext, NewContextHoldsTheDefaults) {
  RTCSettingContext context;
  EXPECT_TRUE(context.hasVideo());
  EXPECT_TRUE(context.hasAudio());
  EXPECT_TRUE(context.hasRemoteAudio());
  EXPECT_TRUE(context.hasRemoteVideo());
  EXPECT_TRUE(context.isAutoPublish());
  EXPECT_TRUE(context.isAutoSubscribe());
  EXPECT_TRUE(context.isOnlineMode());
  EXPECT_TRUE(context.usingFrontCamera());
  EXPECT_FALSE(context.enablePruneSignal());
  EXPECT_FALSE(context.isVideoPullDemote());
  EXPECT_FALSE(context.logQualityMonitor());
  EXPECT_FALSE(context.logWeakNetQualityReport());
  EXPECT_EQ(context.videoMinBitrate(), -1);
  EXPECT_EQ(context.videoMaxBitrate(), -1);
  EXPECT_EQ(context.videoBgPushMode(), 0);

  const RtcVideoBaseParams capture = context.videoCaptureParams();
  EXPECT_EQ(capture.videoFps, 24);
  EXPECT_EQ(capture.videoWidth, 720);
  EXPECT_EQ(capture.videoHeight, 1280);
  // These three getters have no values of their own to set: they follow the capture record, as the
  // next test shows by replacing it.
  EXPECT_EQ(context.videoFps(), 24);
  EXPECT_EQ(context.videoResolutionWidth(), 720);
  EXPECT_EQ(context.videoResolutionHeight(), 1280);

  const RtcVideoEncodeParams encode = context.videoEncodeParams();
  EXPECT_EQ(encode.videoFps, 24);
  EXPECT_EQ(encode.videoWidth, 720);
  EXPECT_EQ(encode.videoHeight, 1280);
  EXPECT_EQ(encode.videoCodecType, 0);
  EXPECT_EQ(encode.videoBitrate, 800);

  EXPECT_EQ(context.screenShareVideoResolution(), "720x1280");
  // Both numbers are parsed from the text above, so setting another text changes them too.
  EXPECT_EQ(context.screenShareVideoResolutionWidth(), 720);
  EXPECT_EQ(context.screenShareVideoResolutionHeight(), 1280);
  EXPECT_EQ(context.screenShareVideoFps(), 15);
  EXPECT_EQ(context.screenShareBitrate(), 2500);
  EXPECT_EQ(context.audioCodecType(), 0);
  EXPECT_EQ(context.audioCodecName(), "opus");
  EXPECT_EQ(context.subscribeMode(), "manual");
  EXPECT_EQ(context.subscribeCount(), 3);
}

// loadDefault resets what it sets, keeps the parameter records once set and never touches the
// three mode switches.
TEST(RTCSettingContext, LoadDefaultLeavesRecordsAndSwitchesAlone) {
  RTCSettingContext context;
  RtcVideoBaseParams capture;
  capture.videoFps = 30;
  capture.videoWidth = 1080;
  capture.videoHeight = 1920;
  context.setVideoCaptureParams(capture);
  // Starts from the defaults and changes one field, so a bitrate of 1500 after loadDefault can
  // come only from this record.
  RtcVideoEncodeParams encode = RTCSettingContext::initDefaultVideoEncodeParams();
  encode.videoBitrate = 1500;
  context.setVideoEncodeParams(encode);
  context.setEnablePruneSignal(true);
  context.setLogQualityMonitor(true);
  context.setLogWeakNetQualityReport(true);
  context.setHasVideo(false);
  context.setVideoMaxBitrate(1200);
  context.setAudioCodecType(6);
  context.setSubscribeMode("auto");
  context.setScreenShareVideoResolution("1280x720");
  // Set to false so that the reset is visible. Unlike the three switches set to true above, this
  // one goes back to its default.
  context.setIsOnlineMode(false);

  context.loadDefault();
  // The two records keep 30 fps, 1080 and 1500. Had loadDefault built them anew, these would read
  // 24, 720 and 800.
  EXPECT_EQ(context.videoFps(), 30);
  EXPECT_EQ(context.videoResolutionWidth(), 1080);
  EXPECT_EQ(context.videoEncodeParams().videoBitrate, 1500);
  EXPECT_TRUE(context.enablePruneSignal());
  EXPECT_TRUE(context.logQualityMonitor());
  EXPECT_TRUE(context.logWeakNetQualityReport());
  EXPECT_TRUE(context.hasVideo());
  EXPECT_EQ(context.videoMaxBitrate(), -1);
  EXPECT_EQ(context.audioCodecType(), 0);
  EXPECT_EQ(context.subscribeMode(), "manual");
  EXPECT_EQ(context.screenShareVideoResolution(), "720x1280");
  EXPECT_TRUE(context.isOnlineMode());
}

// Setters keep a copy: changing the caller's object afterwards does not change the context.
TEST(RTCSettingContext, SettersAndGettersCopy) {
  RTCSettingContext context;
  RtcVideoBaseParams capture;
  capture.videoFps = 15;
  capture.videoWidth = 360;
  capture.videoHeight = 640;
  context.setVideoCaptureParams(capture);
  capture.videoFps = 60;
  EXPECT_EQ(context.videoFps(), 15);

  std::string resolution = "640x480";
  context.setScreenShareVideoResolution(resolution);
  // Overwrites a character in the caller's string in place. A context that merely referred to it
  // would now parse "940x480" and report a width of 940.
  resolution[0] = '9';
  EXPECT_EQ(context.screenShareVideoResolutionWidth(), 640);
  EXPECT_EQ(context.screenShareVideoResolutionHeight(), 480);
}

TEST(RTCSettingContext, ResolutionComponents) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* text;
    int32_t width;
    int32_t height;
  };
  // The text is split at a lower-case x and must give two parts, so "1x2x3", "1280*720" and
  // "1280X720" yield 0 for both. Each part counts up to its first non-digit: "640px480p" splits
  // into "640p" and "480p" and gives 640 and 480. A part that starts with a space or a minus sign
  // gives 0, as " 480" does. Larger numbers stop at the 32-bit maximum, including 2147483648,
  // which is one above it.
  const Case cases[] = {
      {"1280x720", 1280, 720},   {"720x1280", 720, 1280},
      {"1280*720", 0, 0},        {"", 0, 0},
      {"1x2x3", 0, 0},           {"x", 0, 0},
      {"x720", 0, 720},          {"1280x", 1280, 0},
      {"640px480p", 640, 480},   {"wide x 480", 0, 0},
      {"-640x-480", 0, 0},       {"99999999999999999999x2147483648", kMax, kMax},
      {"2147483647x0", kMax, 0}, {"1280X720", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RTCSettingContext::videoResolutionComponentAtIndex(0, c.text), c.width) << c.text;
    EXPECT_EQ(RTCSettingContext::videoResolutionComponentAtIndex(1, c.text), c.height) << c.text;
  }
  // With a valid text, an index other than 0 or 1 still gives 0. The extreme values would expose a
  // missing check for negative or very large indexes.
  for (int32_t index : {2, -1, std::numeric_limits<int32_t>::min(), kMax}) {
    EXPECT_EQ(RTCSettingContext::videoResolutionComponentAtIndex(index, "1280x720"), 0) << index;
  }

  RTCSettingContext context;
  // The instance getters follow the same parsing rules, so a malformed text is stored without
  // complaint and reads as 0 by 0.
  context.setScreenShareVideoResolution("1x2x3");
  EXPECT_EQ(context.screenShareVideoResolutionWidth(), 0);
  EXPECT_EQ(context.screenShareVideoResolutionHeight(), 0);
}

TEST(RTCSettingContext, AudioCodecNames) {
  // In this table 1, 4, 5 and 6 have names of their own. The rest, with the gaps 2 and 3, a
  // negative type and the largest one, fall back to opus.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "opus"},  {1, "aac"},
      {2, "opus"},  {3, "opus"},
      {4, "pcmu"},  {5, "pcma"},
      {6, "g722"},  {7, "opus"},
      {-1, "opus"}, {std::numeric_limits<int64_t>::max(), "opus"},
  };
  RTCSettingContext context;
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(RTCSettingContext::getAudioCodcName(type), name) << type;
    // The type is stored as given and turned into a name on reading, so an unknown one is accepted
    // here as well.
    context.setAudioCodecType(type);
    EXPECT_EQ(context.audioCodecName(), name) << type;
  }
}

// These are the values a new context holds in the first test, so changing a default means changing
// both places.
TEST(RTCSettingContext, DefaultGetters) {
  EXPECT_EQ(RTCSettingContext::defaultSubscribeModeSetting(), "manual");
  EXPECT_EQ(RTCSettingContext::defaultSubscribeCount(), 3);
  EXPECT_EQ(RTCSettingContext::defaultScreenShareVideoResolutionSetting(), "720x1280");
  EXPECT_EQ(RTCSettingContext::defaultScreenShareVideoFps(), 15);
  EXPECT_EQ(RTCSettingContext::defaultScreenShareVideoBitrate(), 2500);
  const RtcVideoBaseParams capture = RTCSettingContext::initDefaultVideoCaptureParams();
  EXPECT_EQ(capture.videoFps, 24);
  EXPECT_EQ(capture.videoWidth, 720);
  EXPECT_EQ(capture.videoHeight, 1280);
  const RtcVideoEncodeParams encode = RTCSettingContext::initDefaultVideoEncodeParams();
  EXPECT_EQ(encode.videoFps, 24);
  EXPECT_EQ(encode.videoWidth, 720);
  EXPECT_EQ(encode.videoHeight, 1280);
  EXPECT_EQ(encode.videoCodecType, 0);
  EXPECT_EQ(encode.videoBitrate, 800);
}

}  // namespace
