// The GL video view on headless EGL: what it draws for a known frame in each content mode,
// read back pixel by pixel through its snapshot.
#include <gtest/gtest.h>

#include <string>

#include "platform/webrtc/gl/rtc_eagl_video_view.h"
#include "platform/webrtc/media_track.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/nv12_pattern.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;
// Float shading against the integer BGRA copy.
constexpr int kTolerance = 4;
// Chroma is sampled at half resolution with linear filtering: the pixels on either side of a
// colour border blend both colours.
constexpr int kBorder = 1;

class GlVideoView : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    view = RTCEAGLVideoView::create(&error);
    if (!view) GTEST_SKIP() << "EGL gives no OpenGL ES 2 context here: " << error;
  }

  std::shared_ptr<RtcPixelBuffer> show(int64_t contentMode, RTCVideoSize bounds,
                                       RTCVideoRotation rotation = RTCVideoRotation::Rotation0) {
    view->setBounds(bounds);
    view->setContentMode(contentMode);
    // The size a renderer is given is the size upright.
    if (rotation == RTCVideoRotation::Rotation90)
      view->setSize(kHeight, kWidth);
    else
      view->setSize(kWidth, kHeight);
    RTCVideoFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.rotation = rotation;
    frame.timeStampNs = ++frames;
    frame.buffer = std::make_shared<RTCCVPixelBuffer>(nv12_pattern::makePicture(kWidth, kHeight));
    view->renderFrame(frame);
    return snapshot();
  }
  std::shared_ptr<RtcPixelBuffer> snapshot() {
    std::shared_ptr<RtcPixelBuffer> image;
    int32_t code = -1;
    view->snapshot([&](std::shared_ptr<RtcPixelBuffer> i, int32_t c) {
      image = std::move(i);
      code = c;
    });
    EXPECT_EQ(code, 0);
    return image;
  }

  std::shared_ptr<RTCEAGLVideoView> view;
  int64_t frames = 0;
};

// Rows [first, first + count) of a BGRA image.
RtcPixelBuffer rowsOf(const RtcPixelBuffer& image, int first, int count) {
  RtcPixelBuffer part(image.width, count);
  part.pixelFormat = image.pixelFormat;
  part.strideY = image.strideY;
  auto begin = image.data.begin() + ptrdiff_t(first) * image.strideY;
  part.data.assign(begin, begin + ptrdiff_t(count) * image.strideY);
  return part;
}

bool allBlack(const RtcPixelBuffer& image) {
  for (size_t i = 0; i < image.data.size(); i += 4) {
    if (image.data[i] > 2 || image.data[i + 1] > 2 || image.data[i + 2] > 2 ||
        image.data[i + 3] != 255)
      return false;
  }
  return true;
}

TEST_F(GlVideoView, NothingToSnapshotBeforeAFrame) { EXPECT_EQ(snapshot(), nullptr); }

TEST_F(GlVideoView, StretchDrawsTheFrameAsSent) {
  auto image = show(kRTCVideoContentModeScaleToFill, {kWidth, kHeight});
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*image, kWidth, kHeight, kTolerance, kBorder), "");
}

TEST_F(GlVideoView, AspectFitLeavesBarsAboveAndBelow) {
  // A 4:3 frame in a view twice as tall as the frame: the frame fills the middle half.
  auto image = show(kRTCVideoContentModeAspectFit, {kWidth, kHeight * 2});
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->height, kHeight * 2);
  EXPECT_TRUE(allBlack(rowsOf(*image, 0, kHeight / 2)));
  EXPECT_TRUE(allBlack(rowsOf(*image, kHeight * 3 / 2, kHeight / 2)));
  EXPECT_EQ(nv12_pattern::differences(rowsOf(*image, kHeight / 2, kHeight), kWidth, kHeight,
                                      kTolerance, kBorder),
            "");
}

TEST_F(GlVideoView, AspectFillCropsTheSides) {
  // Half as wide as the frame: the middle half of each row is shown, still split in quadrants.
  auto image = show(kRTCVideoContentModeAspectFill, {kWidth / 2, kHeight});
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*image, kWidth / 2, kHeight, kTolerance, kBorder), "");
}

TEST_F(GlVideoView, ABoundsChangeRedrawsAtTheNewSize) {
  ASSERT_NE(show(kRTCVideoContentModeScaleToFill, {kWidth / 2, kHeight / 2}), nullptr);
  auto image = show(kRTCVideoContentModeScaleToFill, {kWidth, kHeight});
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*image, kWidth, kHeight, kTolerance, kBorder), "");
}

TEST_F(GlVideoView, AQuarterTurnedFrameIsDrawnUpright) {
  auto image = show(kRTCVideoContentModeAspectFit, {kHeight, kWidth}, RTCVideoRotation::Rotation90);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*image, kHeight, kWidth, kTolerance, kBorder,
                                      nv12_pattern::kTurnedClockwise),
            "");
}

class SizeListener : public RTCVideoViewDelegate {
 public:
  void videoView(RTCVideoView&, RTCVideoSize size) override { sizes.push_back(size); }
  void videoView(RTCVideoView&, const RTCVideoFrame&) override { ++drawn; }
  std::vector<RTCVideoSize> sizes;  // main queue only
  int drawn = 0;
};

TEST_F(GlVideoView, ARemoteTrackDrawsIntoTheViewAndReportsItsSize) {
  platform::MainQueuePump pump;
  auto listener = std::make_shared<SizeListener>();
  view->setDelegate(listener);
  view->setBounds({kWidth, kHeight});
  view->setContentMode(kRTCVideoContentModeScaleToFill);
  platform::rtc::VideoTrackImpl track("remote", nullptr);
  track.addRenderer(view);
  RTCVideoFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.timeStampNs = 1;
  frame.buffer = std::make_shared<RTCCVPixelBuffer>(nv12_pattern::makePicture(kWidth, kHeight));
  track.deliverFrame(frame);
  EXPECT_EQ(listener->drawn, 1);
  ASSERT_TRUE(pump.pumpUntil([&] { return !listener->sizes.empty(); }));
  EXPECT_EQ(listener->sizes[0], (RTCVideoSize{kWidth, kHeight}));
  auto image = snapshot();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*image, kWidth, kHeight, kTolerance, kBorder), "");
  track.removeRenderer(view);
}

}  // namespace
