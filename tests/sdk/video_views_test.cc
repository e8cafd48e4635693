// The views and the external renderer as frame sinks: what they show, what they report and
// the pictures they give.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "sdk/rtc_video_views.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/nv12_pattern.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;

RTCVideoFrame engineFrame(int64_t timeStampNs, std::shared_ptr<RtcPixelBuffer> picture =
                                                   nv12_pattern::makePicture(kWidth, kHeight)) {
  RTCVideoFrame frame;
  frame.width = picture ? picture->width : kWidth;
  frame.height = picture ? picture->height : kHeight;
  frame.timeStampNs = timeStampNs;
  if (picture) frame.buffer = std::make_shared<RTCCVPixelBuffer>(std::move(picture));
  return frame;
}

std::shared_ptr<RtcVideoFrame> capturedFrame(uint64_t rotation = 0) {
  auto frame = RtcVideoFrame::initWithPixelBuffer(nv12_pattern::makePicture(kWidth, kHeight),
                                                  RtcMediaTime{1, 30});
  frame->rotation = rotation;
  return frame;
}

struct Snapshot {
  bool called = false;
  std::shared_ptr<RtcPixelBuffer> image;
  int32_t code = -1;
};

Snapshot takeSnapshot(RTCVideoRenderer& renderer) {
  Snapshot result;
  renderer.snapshot([&](std::shared_ptr<RtcPixelBuffer> image, int32_t code) {
    result.called = true;
    result.image = std::move(image);
    result.code = code;
  });
  return result;
}

// ---- The NV12 to BGRA copy ----

TEST(VideoViewBGRACopy, ConvertsOnlyCompleteSourcesIntoLargeEnoughDestinations) {
  auto tooNarrow = RtcMakeBGRABuffer(kWidth - 2, kHeight);
  auto shortData = RtcMakeBGRABuffer(kWidth, kHeight);
  shortData->data.resize(shortData->data.size() - 1);
  auto narrowStride = RtcMakeBGRABuffer(kWidth, kHeight);
  narrowStride->strideY = kWidth * 4 - 4;
  auto notBGRA = RtcMakeBGRABuffer(kWidth, kHeight);
  notBGRA->pixelFormat = 0;
  auto cutPicture = nv12_pattern::makePicture(kWidth, kHeight);
  cutPicture->data.resize(cutPicture->data.size() / 2);
  struct Case {
    const char* name;
    std::shared_ptr<RtcPixelBuffer> source, destination;
    bool result;
  };
  const std::vector<Case> cases{
      {"no source", nullptr, RtcMakeBGRABuffer(kWidth, kHeight), false},
      {"no destination", nv12_pattern::makePicture(kWidth, kHeight), nullptr, false},
      {"destination narrower than the picture", nv12_pattern::makePicture(kWidth, kHeight),
       tooNarrow, false},
      {"destination one byte short", nv12_pattern::makePicture(kWidth, kHeight), shortData, false},
      {"destination rows too short", nv12_pattern::makePicture(kWidth, kHeight), narrowStride,
       false},
      {"destination not BGRA", nv12_pattern::makePicture(kWidth, kHeight), notBGRA, false},
      {"source shorter than its size", cutPicture, RtcMakeBGRABuffer(kWidth, kHeight), false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> before = c.destination ? c.destination->data : std::vector<uint8_t>{};
    EXPECT_EQ(RTCCVPixelBuffer::NV12ToBGRA(c.source, c.destination), c.result) << c.name;
    if (c.destination) {
      EXPECT_EQ(c.destination->data, before) << c.name << ": written";
    }
  }
}

TEST(VideoViewBGRACopy, VideoRangeSourceIsLeftAloneAndReportedDone) {
  auto source = nv12_pattern::makePicture(kWidth, kHeight);
  source->pixelFormat = kRtcPixelFormatNV12VideoRange;
  auto destination = RtcMakeBGRABuffer(kWidth, kHeight);
  EXPECT_TRUE(RTCCVPixelBuffer::NV12ToBGRA(source, destination));
  EXPECT_EQ(destination->data, std::vector<uint8_t>(destination->data.size(), 0));
}

TEST(VideoViewBGRACopy, CopiesThePictureIntoAWiderBuffer) {
  auto destination = RtcMakeBGRABuffer(kWidth + 8, kHeight + 2);
  ASSERT_TRUE(
      RTCCVPixelBuffer::NV12ToBGRA(nv12_pattern::makePicture(kWidth, kHeight), destination));
  RtcPixelBuffer picture = *destination;
  // The picture's own rectangle, at the destination's stride.
  picture.width = kWidth;
  picture.height = kHeight;
  EXPECT_EQ(nv12_pattern::differences(picture, kWidth, kHeight), "");
  // Bytes beyond the picture's rows stay as they were.
  EXPECT_EQ(destination->data[size_t(kWidth) * 4], 0);
}

// ---- Content modes ----

TEST(VideoViewQuad, ContentModesScaleOneAxis) {
  struct Case {
    const char* name;
    int64_t mode;
    int width, height;
    RTCVideoSize bounds;
    float x, y;
  };
  const std::vector<Case> cases{
      {"aspect fill, wide frame in a tall view",
       kRTCVideoContentModeAspectFill,
       640,
       480,
       {320, 640},
       2.6666667f,
       1.0f},
      {"aspect fit, wide frame in a tall view",
       kRTCVideoContentModeAspectFit,
       640,
       480,
       {320, 640},
       1.0f,
       0.375f},
      {"stretch", kRTCVideoContentModeScaleToFill, 640, 480, {320, 640}, 1.0f, 1.0f},
      {"unknown mode stretches", 7, 640, 480, {320, 640}, 1.0f, 1.0f},
      {"aspect fill, tall frame in a wide view",
       kRTCVideoContentModeAspectFill,
       480,
       640,
       {640, 320},
       1.0f,
       2.6666667f},
      {"aspect fit, tall frame in a wide view",
       kRTCVideoContentModeAspectFit,
       480,
       640,
       {640, 320},
       0.375f,
       1.0f},
      {"no video size yet", kRTCVideoContentModeAspectFill, 0, 0, {320, 640}, 1.0f, 1.0f},
      {"no bounds yet", kRTCVideoContentModeAspectFit, 640, 480, {0, 0}, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    const RTCVideoQuad quad = RTCVideoQuadForContentMode(c.mode, c.width, c.height, c.bounds);
    const RTCVideoQuad want{-c.x, -c.y, c.x, -c.y, c.x, c.y, -c.x, c.y};
    for (size_t i = 0; i < quad.size(); ++i) EXPECT_NEAR(quad[i], want[i], 1e-4) << c.name;
  }
}

// ---- Remote views ----

class RecordingViewDelegate : public RTCRemoteVideoViewDelegate {
 public:
  void remoteVideoView(RTCRemoteVideoView&, RTCVideoSize size) override { sizes.push_back(size); }
  std::vector<RTCVideoSize> sizes;  // main queue only
};

class RecordingRenderDelegate : public RTCRemoteVideoRenderDelegate {
 public:
  void remoteVideoView(RTCRemoteVideoView& view, std::shared_ptr<RtcVideoFrame> frame) override {
    frames.push_back(frame);
    userIds.push_back(view.userId());
  }
  std::vector<std::shared_ptr<RtcVideoFrame>> frames;
  std::vector<int64_t> userIds;
};

class VideoViewRemote : public ::testing::Test {
 protected:
  std::shared_ptr<RTCVideoView> sinkView() {
    return std::dynamic_pointer_cast<RTCVideoView>(view->videoView());
  }

  platform::MainQueuePump pump;
  std::shared_ptr<RecordingViewDelegate> appDelegate = std::make_shared<RecordingViewDelegate>();
  std::shared_ptr<RTCRemoteVideoView> view = RTCRemoteVideoView::initWithDelegate(appDelegate);
};

TEST_F(VideoViewRemote, SizeChangesReachTheApplicationOnTheMainQueue) {
  auto renderer = view->renderer();
  renderer->setSize(640, 480);
  EXPECT_TRUE(appDelegate->sizes.empty());  // posted, not called on the frame thread
  ASSERT_TRUE(pump.pumpUntil([&] { return appDelegate->sizes.size() == 1; }));
  EXPECT_EQ(appDelegate->sizes[0], (RTCVideoSize{640, 480}));
  EXPECT_EQ(view->remoteVideoSize(), (RTCVideoSize{640, 480}));
}

TEST_F(VideoViewRemote, SizeFromAnotherRendererIsIgnored) {
  auto stranger = std::make_shared<RTCVideoView>();
  view->videoView(*stranger, RTCVideoSize{100, 100});
  EXPECT_TRUE(appDelegate->sizes.empty());
  EXPECT_EQ(view->remoteVideoSize(), (RTCVideoSize{}));
}

TEST_F(VideoViewRemote, KeepsTheLatestFrameAndItsSnapshotShowsIt) {
  auto renderer = view->renderer();
  EXPECT_TRUE(renderer->respondsToSnapshot());
  Snapshot before = takeSnapshot(*renderer);
  EXPECT_TRUE(before.called);
  EXPECT_EQ(before.image, nullptr);
  EXPECT_EQ(before.code, 0);

  renderer->setSize(kWidth, kHeight);
  renderer->renderFrame(engineFrame(1'000'000));
  renderer->renderFrame(engineFrame(2'000'000));
  ASSERT_TRUE(sinkView()->latestFrame());
  EXPECT_EQ(sinkView()->latestFrame()->timeStampNs, 2'000'000);
  EXPECT_EQ(sinkView()->framesRendered(), 2u);

  Snapshot after = takeSnapshot(*renderer);
  EXPECT_EQ(after.code, 0);
  ASSERT_NE(after.image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*after.image, kWidth, kHeight), "");
}

TEST_F(VideoViewRemote, DrawsNothingBeforeASizeThenEveryFrame) {
  auto renderer = view->renderer();
  renderer->renderFrame(engineFrame(1'000'000));
  EXPECT_EQ(sinkView()->framesRendered(), 0u);
  renderer->setSize(kWidth, kHeight);
  renderer->renderFrame(engineFrame(1'000'000));
  renderer->renderFrame(engineFrame(1'000'000));  // finished in the same millisecond
  EXPECT_EQ(sinkView()->framesRendered(), 2u);
}

TEST_F(VideoViewRemote, RenderedFramesGoToTheRenderDelegateInMilliseconds) {
  auto renderDelegate = std::make_shared<RecordingRenderDelegate>();
  view->setUserId(33);
  auto renderer = view->renderer();
  renderer->setSize(kWidth, kHeight);
  renderer->renderFrame(engineFrame(500'000'000));  // no render delegate yet: nothing
  view->setRenderDelegate(renderDelegate);
  renderer->renderFrame(engineFrame(1'234'567'890));
  renderer->renderFrame(engineFrame(1'300'000'000, nullptr));  // no pixels: not handed on
  ASSERT_EQ(renderDelegate->frames.size(), 1u);
  const auto& frame = renderDelegate->frames[0];
  EXPECT_EQ(frame->time.value, 1234);
  EXPECT_EQ(frame->time.timescale, 1000);
  EXPECT_EQ(frame->rotation, 0u);
  EXPECT_EQ(frame->pixelBuffer->width, kWidth);
  EXPECT_EQ(renderDelegate->userIds[0], 33);
}

// Takes a snapshot of the view each time it is told of a drawn frame.
class SnapshottingRenderDelegate : public RTCRemoteVideoRenderDelegate {
 public:
  void remoteVideoView(RTCRemoteVideoView& view, std::shared_ptr<RtcVideoFrame>) override {
    snapshots.push_back(takeSnapshot(*view.renderer()).image);
  }
  std::vector<std::shared_ptr<RtcPixelBuffer>> snapshots;
};

TEST_F(VideoViewRemote, ARenderDelegateMayTakeASnapshotOfTheFrameItIsToldOf) {
  auto renderDelegate = std::make_shared<SnapshottingRenderDelegate>();
  view->setRenderDelegate(renderDelegate);
  auto renderer = view->renderer();
  renderer->setSize(kWidth, kHeight);
  renderer->renderFrame(engineFrame(1'000'000));
  ASSERT_EQ(renderDelegate->snapshots.size(), 1u);
  ASSERT_NE(renderDelegate->snapshots[0], nullptr);
  EXPECT_EQ(nv12_pattern::differences(*renderDelegate->snapshots[0], kWidth, kHeight), "");
}

TEST_F(VideoViewRemote, ContentModeReshapesTheQuadOnTheNextDraw) {
  auto video = sinkView();
  video->setBounds({320, 640});
  view->setRtcVideoViewMode(kRTCVideoContentModeAspectFit);
  video->setSize(640, 480);
  EXPECT_EQ(video->vertices(), kRTCFullVideoQuad);  // not before a draw
  video->renderFrame(engineFrame(1, nullptr));
  EXPECT_NEAR(video->vertices()[1], -0.375f, 1e-4);

  view->setRtcVideoViewMode(kRTCVideoContentModeAspectFill);
  video->renderFrame(engineFrame(2, nullptr));
  EXPECT_NEAR(video->vertices()[0], -2.6666667f, 1e-4);
  EXPECT_NEAR(video->vertices()[1], -1.0f, 1e-4);
}

TEST(VideoViewOwnRenderer, TheApplicationsRendererIsTheOneAdded) {
  auto own = std::make_shared<RTCVideoView>();
  RTCRemoteVideoView view(own);
  EXPECT_EQ(view.renderer(), own);
  view.setRtcVideoViewMode(kRTCVideoContentModeAspectFit);
  EXPECT_EQ(own->contentMode(), kRTCVideoContentModeAspectFit);
  view.setVideoResolution({1280, 720});
  EXPECT_EQ(view.videoResolution(), (RTCVideoSize{1280, 720}));
}

// ---- External renderer ----

class RecordingApiRenderDelegate : public QueloRtcApiRenderDelegate {
 public:
  std::shared_ptr<RtcPixelBuffer> onCreateInputBufferWithWidth(int32_t width, int32_t height,
                                                               int32_t stride, uint32_t format,
                                                               int64_t userID) override {
    asked.push_back({width, height, stride, format, userID});
    return give;
  }
  void onPixelBufferCopyed(std::shared_ptr<RtcPixelBuffer> buffer, int64_t userID) override {
    copied.push_back(buffer);
    copiedUsers.push_back(userID);
  }
  void onVideoSizeChange(int32_t width, int32_t height, int64_t userID) override {
    sizes.push_back({width, height, int32_t(userID)});
  }

  struct Ask {
    int32_t width, height, stride;
    uint32_t format;
    int64_t userID;
  };
  std::shared_ptr<RtcPixelBuffer> give;
  std::vector<Ask> asked;
  std::vector<std::shared_ptr<RtcPixelBuffer>> copied;
  std::vector<int64_t> copiedUsers;
  std::vector<std::array<int32_t, 3>> sizes;
};

TEST(VideoViewExternalRender, HandsTheApplicationTheFrameInItsOwnBuffer) {
  auto app = std::make_shared<RecordingApiRenderDelegate>();
  app->give = RtcMakeBGRABuffer(kWidth, kHeight);
  auto render = RtcExternalVideoRender::initWithDelegate(app, 9);
  render->setSize(kWidth, kHeight);
  render->renderFrame(engineFrame(1));
  ASSERT_EQ(app->asked.size(), 1u);
  EXPECT_EQ(app->asked[0].width, kWidth);
  EXPECT_EQ(app->asked[0].height, kHeight);
  EXPECT_EQ(app->asked[0].stride, 0);
  EXPECT_EQ(app->asked[0].format, RtcFourCC('B', 'G', 'R', 'A'));
  EXPECT_EQ(app->asked[0].userID, 9);
  ASSERT_EQ(app->copied.size(), 1u);
  EXPECT_EQ(app->copied[0], app->give);
  EXPECT_EQ(app->copiedUsers[0], 9);
  EXPECT_EQ(nv12_pattern::differences(*app->give, kWidth, kHeight), "");
  EXPECT_EQ(app->sizes, (std::vector<std::array<int32_t, 3>>{{kWidth, kHeight, 9}}));
}

TEST(VideoViewExternalRender, NothingIsCopiedWithoutPixelsOrARoomyBuffer) {
  struct Case {
    const char* name;
    std::shared_ptr<RtcPixelBuffer> give;
    bool withPixels;
    size_t asks;
  };
  const std::vector<Case> cases{
      {"the application gives no buffer", nullptr, true, 1},
      {"the buffer is too small", RtcMakeBGRABuffer(kWidth / 2, kHeight), true, 1},
      {"the frame has no pixels", RtcMakeBGRABuffer(kWidth, kHeight), false, 0},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<RecordingApiRenderDelegate>();
    app->give = c.give;
    auto render = RtcExternalVideoRender::initWithDelegate(app, 9);
    render->renderFrame(c.withPixels ? engineFrame(1) : engineFrame(1, nullptr));
    EXPECT_EQ(app->asked.size(), c.asks) << c.name;
    EXPECT_TRUE(app->copied.empty()) << c.name;
  }
}

// Counts every call into a counter that outlives the delegate, so that calls to one already
// gone would still show.
class SizeBlindDelegate : public QueloRtcApiRenderDelegate {
 public:
  explicit SizeBlindDelegate(std::shared_ptr<int> calls) : calls_(std::move(calls)) {}
  std::shared_ptr<RtcPixelBuffer> onCreateInputBufferWithWidth(int32_t, int32_t, int32_t, uint32_t,
                                                               int64_t) override {
    ++*calls_;
    return nullptr;
  }
  void onPixelBufferCopyed(std::shared_ptr<RtcPixelBuffer>, int64_t) override { ++*calls_; }

 private:
  std::shared_ptr<int> calls_;
};

TEST(VideoViewExternalRender, AGoneOrSizeBlindDelegateIsLeftAlone) {
  auto blindCalls = std::make_shared<int>(0);
  auto blind = std::make_shared<SizeBlindDelegate>(blindCalls);
  RtcExternalVideoRender(blind, 1).setSize(10, 10);  // the default: nothing
  EXPECT_EQ(*blindCalls, 0);

  auto goneCalls = std::make_shared<int>(0);
  std::weak_ptr<QueloRtcApiRenderDelegate> gone;
  {
    auto app = std::make_shared<SizeBlindDelegate>(goneCalls);
    gone = app;
  }
  RtcExternalVideoRender render(gone, 1);
  render.setSize(10, 10);
  render.renderFrame(engineFrame(1));
  EXPECT_EQ(*goneCalls, 0);
}

// ---- Local preview ----

class VideoViewPreview : public ::testing::Test {
 protected:
  std::shared_ptr<RTCCameraPreviewView> preview() { return local->videoView(); }
  RTCDisplayLayerTransform transformAfterPump() {
    pump.pumpPending();
    return preview()->displayLayer()->transform();
  }

  platform::MainQueuePump pump;
  std::shared_ptr<RTCLocalVideoView> local = RTCLocalVideoView::initWithDelegate();
};

TEST_F(VideoViewPreview, StartsEnabledMirroredAndFittingTheView) {
  EXPECT_TRUE(preview()->enabled());
  EXPECT_TRUE(preview()->cameraFace());
  EXPECT_TRUE(preview()->displayLayer()->mirrored());
  EXPECT_EQ(preview()->videoGravity(), kRTCVideoGravityResizeAspect);
  EXPECT_EQ(preview()->displayLayer()->videoGravity(), kRTCVideoGravityResizeAspect);
  preview()->setBounds({320, 240});
  EXPECT_EQ(preview()->displayLayer()->frame(), (RTCVideoSize{320, 240}));
}

TEST_F(VideoViewPreview, SnapshotBeforeAnyFrameIsEmptyWithCodeZero) {
  Snapshot s = takeSnapshot(*preview());
  EXPECT_TRUE(s.called);
  EXPECT_EQ(s.image, nullptr);
  EXPECT_EQ(s.code, 0);
}

TEST_F(VideoViewPreview, ShowsTheCapturedFrameAndItsSnapshotHasItsPixels) {
  auto frame = capturedFrame();
  preview()->inputVideoFrame(frame, nullptr);
  EXPECT_EQ(preview()->displayLayer()->displayedFrame(), frame);
  Snapshot s = takeSnapshot(*preview());
  EXPECT_EQ(s.code, 0);
  ASSERT_NE(s.image, nullptr);
  EXPECT_EQ(nv12_pattern::differences(*s.image, kWidth, kHeight), "");
}

TEST_F(VideoViewPreview, DisabledShowsNothingAndKeepsItsLastSnapshot) {
  auto first = capturedFrame();
  preview()->inputVideoFrame(first, nullptr);
  preview()->setEnabled(false);
  auto hidden = RtcVideoFrame::initWithPixelBuffer(nv12_pattern::makePicture(32, 32), {2, 30});
  preview()->inputVideoFrame(hidden, nullptr);
  EXPECT_EQ(preview()->displayLayer()->displayedFrame(), first);
  Snapshot s = takeSnapshot(*preview());
  ASSERT_NE(s.image, nullptr);
  EXPECT_EQ(s.image->width, kWidth);

  preview()->setEnabled(true);
  auto next = capturedFrame();
  preview()->inputVideoFrame(next, nullptr);
  EXPECT_EQ(preview()->displayLayer()->displayedFrame(), next);
}

TEST_F(VideoViewPreview, FrontCameraIsMirroredAndTheBackCameraIsNot) {
  preview()->inputVideoFrame(capturedFrame(), nullptr);
  EXPECT_EQ(transformAfterPump().xScale, -1.0);
  preview()->setCameraFace(false);
  EXPECT_FALSE(preview()->displayLayer()->mirrored());
  preview()->inputVideoFrame(capturedFrame(), nullptr);
  EXPECT_EQ(transformAfterPump().xScale, 1.0);
}

TEST_F(VideoViewPreview, RotationTurnsTheLayerOnceUntilItChanges) {
  auto layer = preview()->displayLayer();
  layer->inputVideoFrame(capturedFrame(90), nullptr);
  EXPECT_FALSE(layer->shouldUpdateTransform());               // posted
  EXPECT_EQ(layer->transform(), RTCDisplayLayerTransform{});  // not yet: on the main queue
  RTCDisplayLayerTransform turned = transformAfterPump();
  EXPECT_NEAR(turned.rotationRadians, std::numbers::pi / 2, 1e-9);
  EXPECT_EQ(layer->rotation(), 90u);

  layer->inputVideoFrame(capturedFrame(90), nullptr);
  EXPECT_FALSE(layer->shouldUpdateTransform());
  layer->setRotation(90);
  EXPECT_FALSE(layer->shouldUpdateTransform());
  layer->setRotation(180);
  EXPECT_TRUE(layer->shouldUpdateTransform());
}

TEST_F(VideoViewPreview, IgnoresFramesWithoutPixelsAndRendererCalls) {
  preview()->inputVideoFrame(nullptr, nullptr);
  preview()->setSize(10, 10);
  preview()->renderFrame(engineFrame(1));
  EXPECT_EQ(preview()->displayLayer()->displayedFrame(), nullptr);
  EXPECT_EQ(takeSnapshot(*preview()).image, nullptr);
}

}  // namespace
