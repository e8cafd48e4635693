/*
 * Runs three reader threads against one writer on a shared RTCSettingContext. Readers count values
 * that no write could have produced, and the count is checked after all threads have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rtc_setting_context.h"

namespace {

// The facade writes while readers on other threads read: every read sees a whole value that
// was written, never a torn one.
TEST(RTCSettingContextConcurrency, ReadsWhileTheFacadeWrites) {
  auto context = std::make_shared<RTCSettingContext>();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string resolution = context->screenShareVideoResolution();
        if (resolution != "720x1280" && resolution != "1920x1080") ++bad;
        const RtcVideoBaseParams capture = context->videoCaptureParams();
        const bool initial = capture.videoWidth == 720 && capture.videoHeight == 1280;
        // Written sizes run from 100x200 to 2099x4198, so the height is twice the width and a mix
        // of two writes breaks the ratio. The default 720x1280 does not have it and is let through
        // separately.
        if (!initial && capture.videoWidth * 2 != capture.videoHeight) ++bad;
        const int32_t width = context->screenShareVideoResolutionWidth();
        if (width != 720 && width != 1920) ++bad;
        (void)context->audioCodecName();
        (void)context->hasVideo();
      }
    });
  }

  for (int i = 0; i < 2000; ++i) {
    context->setScreenShareVideoResolution(i % 2 ? "1920x1080" : "720x1280");
    RtcVideoBaseParams capture;
    capture.videoFps = 15 + i % 10;
    capture.videoWidth = 100 + i;
    capture.videoHeight = 2 * (100 + i);
    context->setVideoCaptureParams(capture);
    context->setAudioCodecType(i % 7);
    context->setHasVideo(i % 2 == 0);
    if (i % 100 == 0) context->loadDefault();
  }
  // Must come before the joins, since the readers leave their loop on this flag.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
