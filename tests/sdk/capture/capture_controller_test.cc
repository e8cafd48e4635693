/*
 * Checks how CaptureController passes camera frames on to a video source: which it drops for
 * coming too soon, how it scales them, and what it does with reported formats. Most tests play the
 * camera themselves, calling the controller's delegate methods with hand-made NV12 frames and then
 * reading the source and the last delivered buffer. Format and rotation reports act on the frames
 * that follow, so their order matters. The final test joins a real CameraCapturer on the synthetic
 * backend to the controller and runs it on the manual clock.
 */
#include "sdk/capture/capture_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/webrtc/media_track.h"
#include "sdk/capture/camera_capturer.h"
#include "sdk/capture/synthetic_camera_backend.h"
#include "sdk/capture/video_buffer.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using capture::CameraCapturer;
using capture::CaptureController;
using capture::SyntheticCameraBackend;

namespace {
// A camera that never makes a frame of its own.
class IdleCamera : public QueloVideoCapturer, public QueloCameraController {
 public:
  void setFps(int32_t) override {}
  void setResolution(double, double) override {}
  void switchCamera() override {}
  bool usingFrontCamera() const override { return true; }
};

// A started controller whose frames come from the test.
class CaptureControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { controller->startCapture(); }

  // Time is cut to whole microseconds, so 0.5 s becomes 500,000 at a timescale of 1,000,000.
  std::shared_ptr<RtcVideoFrame> frameAt(double seconds, int width = 1280, int height = 720) {
    return RtcVideoFrame::frameWithPixelBuffer(capture::makeNV12Buffer(width, height),
                                               {int64_t(seconds * 1e6), 1'000'000, 1, 0});
  }
  void send(double seconds, int width = 1280, int height = 720) {
    controller->capturerDidCaptureVideoFrame(frameAt(seconds, width, height));
  }

  // Declared before the controller, whose initializer uses it. The fixture also holds this
  // reference for the whole test, keeping the source alive.
  std::shared_ptr<platform::rtc::VideoSourceImpl> source =
      std::make_shared<platform::rtc::VideoSourceImpl>();
  std::shared_ptr<CaptureController> controller =
      CaptureController::initWithCapturer(std::make_shared<IdleCamera>(), source);
};
}  // namespace

TEST_F(CaptureControllerTest, ReportedRateDropsFramesCloserThanTheToleratedInterval) {
  controller->capturerDidChangeOutputFormat(1280, 720, 30);
  // 1/30/1.3 s is about 25.6 ms.
  struct Step {
    double at;
    bool passes;
  };
  // The gap is measured from the last frame that passed, not the last one sent: 26 ms passes
  // because it is 26 ms after 0, though only 6 ms after the dropped 20 ms frame. 40 ms is 14 ms
  // after 26 and is dropped. A timestamp that does not move past the last passed one is let
  // through, as the two final steps show.
  const Step steps[] = {{0.000, true},  {0.020, false}, {0.026, true},
                        {0.040, false}, {0.026, true},  {0.026, true}};
  uint64_t expected = 0;
  for (const auto& step : steps) {
    send(step.at);
    if (step.passes) ++expected;
    EXPECT_EQ(source->capturedFrameCount(), expected) << "frame at " << step.at;
  }
  EXPECT_EQ(source->lastCapturedFrame().timeStampNs, 26'000'000);
}

TEST_F(CaptureControllerTest, FormatReports) {
  struct Case {
    const char* name;
    int width, height, fps;
    int storedWidth, storedFps;
    double interval;
    int sourceWidth;
  };
  // Each case follows the ones before it on the same controller.
  const Case cases[] = {
      {"30 fps sets the tolerated interval", 640, 360, 30, 640, 30, 1.0 / 30 / 1.3, 640},
      {"too small is ignored, forwarding too", 40, 40, 15, 640, 30, 1.0 / 30 / 1.3, 640},
      {"90 fps stores 60, interval unchanged", 1280, 720, 90, 1280, 60, 1.0 / 30 / 1.3, 1280},
      {"0 fps removes the limit", 960, 540, 0, 960, 0, 0, 960},
      {"negative rate changes neither", 800, 600, -1, 800, 0, 0, 800},
  };
  for (const auto& c : cases) {
    controller->capturerDidChangeOutputFormat(c.width, c.height, c.fps);
    EXPECT_EQ(controller->outputWidth(), c.storedWidth) << c.name;
    EXPECT_EQ(controller->fps(), c.storedFps) << c.name;
    EXPECT_DOUBLE_EQ(controller->frameInterval(), c.interval) << c.name;
    EXPECT_EQ(source->outputWidth(), c.sourceWidth) << c.name;
  }
}

TEST_F(CaptureControllerTest, FramesAreScaledToTheAskedSize) {
  struct Case {
    int askedWidth, askedHeight, frameWidth, frameHeight;
    int outWidth, outHeight;
    bool sameBuffer;
  };
  const Case cases[] = {
      {640, 360, 1280, 720, 640, 360, false},
      {640, 360, 640, 360, 640, 360, true},
      {1280, 720, 1920, 1080, 1280, 720, false},
      {320, 240, 1280, 720, 320, 240, false},
  };
  double at = 0;
  for (const auto& c : cases) {
    // A rate of 0 switches the interval limit off, so no frame here can be lost to rate limiting.
    controller->capturerDidChangeOutputFormat(c.askedWidth, c.askedHeight, 0);
    auto frame = frameAt(at += 1, c.frameWidth, c.frameHeight);
    controller->capturerDidCaptureVideoFrame(frame);
    auto delivered = controller->lastDeliveredBuffer();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->width, c.outWidth);
    EXPECT_EQ(delivered->height, c.outHeight);
    // A frame already at the asked size is passed on as the same buffer; any other size must yield
    // a new one. The 320x240 case also changes the aspect ratio, yet the output has exactly the
    // asked dimensions.
    EXPECT_EQ(delivered == frame->pixelBuffer, c.sameBuffer);
    EXPECT_EQ(source->lastCapturedFrame().width, c.outWidth);
    EXPECT_EQ(source->lastCapturedFrame().height, c.outHeight);
  }
}

TEST_F(CaptureControllerTest, WithoutAReportedSizeFramesPassUnchanged) {
  auto frame = frameAt(0.5);
  // Reported before the frame, since the rotation is attached to frames that arrive afterwards.
  controller->capturerDidUpdateRotation(90);
  controller->capturerDidCaptureVideoFrame(frame);
  EXPECT_EQ(controller->lastDeliveredBuffer(), frame->pixelBuffer);
  EXPECT_EQ(source->lastCapturedFrame().rotation, RTCVideoRotation::Rotation90);
  EXPECT_EQ(source->lastCapturedFrame().timeStampNs, 500'000'000);
}

TEST_F(CaptureControllerTest, FramesWithoutPixelsOrSourceAreDropped) {
  controller->capturerDidCaptureVideoFrame(nullptr);
  EXPECT_EQ(source->capturedFrameCount(), 0u);
  auto gone = std::make_shared<platform::rtc::VideoSourceImpl>();
  auto orphan = CaptureController::initWithCapturer(nullptr, gone);
  orphan->startCapture();
  // Drops the test's only reference to the source. The controller is expected not to keep it
  // alive, so the next frame has nowhere to go and no delivered buffer is recorded.
  gone.reset();
  orphan->capturerDidCaptureVideoFrame(frameAt(0));
  EXPECT_FALSE(orphan->lastDeliveredBuffer());
}

TEST(CaptureControllerCamera, SyntheticCameraFeedsTheVideoSource) {
  // Comes first so the manual clock is in place before the camera is created and remains until
  // after it is destroyed.
  platform::MainQueuePump pump;
  auto source = std::make_shared<platform::rtc::VideoSourceImpl>();
  auto camera = CameraCapturer::create(std::make_shared<SyntheticCameraBackend>());
  camera->setFps(15);
  camera->setResolution(640, 480);
  auto controller = CaptureController::initWithCapturer(camera, source);
  controller->startCapture();
  // The session starts asynchronously, and the clock may move only once it runs, or the frame
  // count below would not be predictable.
  ASSERT_TRUE(platform::test::waitUntil([&] { return camera->isRunning(); }));
  pump.advance(1000ms);
  // At 15 fps, frame n is due at n/15 s, so one second covers frames 0 to 15: sixteen in all, the
  // last with counter 15.
  ASSERT_TRUE(platform::test::waitUntil([&] { return source->capturedFrameCount() >= 16; }));
  auto buffer = controller->lastDeliveredBuffer();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width, 640);
  EXPECT_EQ(SyntheticCameraBackend::frameCounter(*buffer), 15u);
  controller->stopCapture();
  // Waits for the stop to finish on the session queue before the locals go away.
  camera->sessionQueue()->sync([] {});
}
