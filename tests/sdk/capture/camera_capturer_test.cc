/*
 * Drives CameraCapturer against a synthetic camera while a manual clock decides when frames fall
 * due, and checks the format and device choice functions directly. Each fixture test creates a
 * capturer, waits for its session to run, advances the clock through the pump, and waits for
 * frames to reach a recording delegate. Frames and state changes arrive from other queues, so
 * tests poll for what should happen and drain the queues before asserting that nothing did.
 * Settings such as rate, size and background push mode are applied before the start, and failures
 * are armed on the backend before the call that should meet them.
 */
#include "sdk/capture/camera_capturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/dispatch/clock.h"
#include "sdk/capture/synthetic_camera_backend.h"
#include "sdk/capture/video_buffer.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using capture::CameraCapturer;
using capture::CameraDevice;
using capture::CameraFormat;
using capture::CameraPosition;
using capture::kPixelFormatNV12;
using capture::SyntheticCameraBackend;

namespace {
// The format tables below use this as the pixel format that loses ties to kPixelFormatNV12.
constexpr uint32_t k420v = capture::fourcc('4', '2', '0', 'v');

struct Delivered {
  uint64_t counter = 0;
  bool hasCounter = false;
  int64_t timeNs = 0;
  int64_t deliveredAtNs = 0;
  std::shared_ptr<RtcPixelBuffer> buffer;
};

// Reads the clock that the pump advances, so delivery times can be compared with frame timestamps.
int64_t clockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::Clock::current()->monotonic().time_since_epoch())
      .count();
}

// Frames are appended on the capturer's side while the test thread reads, so the mutex guards both
// lists and frames() hands back a copy that later deliveries cannot change.
class RecordingDelegate : public capture::QueloVideoCapturerDelegate {
 public:
  void capturerDidChangeOutputFormat(int, int, int) override {}
  void capturerDidUpdateRotation(uint64_t rotation) override {
    std::lock_guard lock(mutex_);
    rotations_.push_back(rotation);
  }
  void capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) override {
    Delivered d;
    auto counter = SyntheticCameraBackend::frameCounter(*frame->pixelBuffer);
    d.hasCounter = counter.has_value();
    d.counter = counter.value_or(0);
    // The division comes first and is whole-number arithmetic, so the result is exact only for a
    // timescale that divides 1e9: 1,000,000 gives a factor of 1000.
    d.timeNs = frame->time.value * (1'000'000'000 / frame->time.timescale);
    d.deliveredAtNs = clockNs();
    // Sharing the buffer keeps it alive after delivery and lets tests compare buffer identity as
    // well as content.
    d.buffer = frame->pixelBuffer;
    std::lock_guard lock(mutex_);
    frames_.push_back(d);
  }
  std::vector<Delivered> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Delivered> frames_;
  std::vector<uint64_t> rotations_;
};

// A capturer on the synthetic camera, on the manual clock.
class CameraCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capturer = CameraCapturer::create(backend);
    capturer->didCreateCaptureDelegate(delegate);
  }
  // The empty sync returns only once the work stopCapture queued before it has run, so none of it
  // is left when the members are destroyed.
  void TearDown() override {
    capturer->stopCapture();
    capturer->sessionQueue()->sync([] {});
  }
  // Starting is asynchronous, hence the wait: advancing the clock before the session runs would
  // not give predictable frame counts.
  void startAt(int fps) {
    capturer->setFps(fps);
    capturer->setResolution(1280, 720);
    capturer->startCapture();
    ASSERT_TRUE(platform::test::waitUntil([&] { return capturer->isRunning(); }));
  }
  // Passes on n or more frames, so a test that needs an exact number checks count() as well. A
  // timeout returns from this helper only; a caller that must stop too wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void waitForFrames(size_t n) {
    ASSERT_TRUE(platform::test::waitUntil([&] { return delegate->count() >= n; }))
        << delegate->count() << " of " << n;
  }
  // The capturer times background frames with a delay it reads off the clock on its session
  // queue; advancing the clock while it is between reading and posting would move the frame a
  // whole step later. Lets that queue settle first.
  void advanceAfterTheSessionQueue(std::chrono::milliseconds step) {
    capturer->sessionQueue()->sync([] {});
    pump.advance(step);
  }

  // Declared first so the manual clock exists before the capturer is created and outlives it,
  // since members are destroyed in reverse order.
  platform::MainQueuePump pump;
  std::shared_ptr<SyntheticCameraBackend> backend = std::make_shared<SyntheticCameraBackend>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<CameraCapturer> capturer;
};
}  // namespace

TEST(CameraFormatChoice, NearestSizeWithTheLastNV12AmongEquals) {
  struct Case {
    const char* name;
    std::vector<CameraFormat> formats;
    double width, height;
    std::optional<CameraFormat> expected;
  };
  // Entries of equal size differ in one other field, so the checks below can tell which was
  // picked: v720 and n720 by pixel format, n720 and n720b by maxFps.
  CameraFormat v720{1280, 720, k420v, 30}, n720{1280, 720, kPixelFormatNV12, 30};
  CameraFormat v480{640, 480, k420v, 30}, n1080{1920, 1080, kPixelFormatNV12, 60};
  CameraFormat n720b{1280, 720, kPixelFormatNV12, 60};
  const Case cases[] = {
      {"portrait request, NV12 wins the tie", {v720, n720}, 720, 1280, n720},
      {"first stays among non-NV12 equals", {v720, {1280, 720, k420v, 60}}, 1280, 720, v720},
      {"last NV12 among NV12 equals", {n720, n720b}, 1280, 720, n720b},
      {"zero request takes the smallest", {n1080, v720, v480}, 0, 0, v480},
      {"nearest, not NV12", {n1080, v720}, 1280, 700, v720},
      {"no formats", {}, 1280, 720, std::nullopt},
  };
  for (const auto& c : cases) {
    auto choice = capture::chooseFormat(c.formats, c.width, c.height);
    ASSERT_EQ(choice.has_value(), c.expected.has_value()) << c.name;
    // Both sides are empty here, because the assertion above has already matched them.
    if (!choice) continue;
    EXPECT_EQ(choice->width, c.expected->width) << c.name;
    EXPECT_EQ(choice->pixelFormat, c.expected->pixelFormat) << c.name;
    EXPECT_EQ(choice->maxFps, c.expected->maxFps) << c.name;
  }
}

TEST(CameraDeviceChoice, LastAtThePositionElseTheFirst) {
  std::vector<CameraDevice> devices{{"back-1", CameraPosition::Back, {}},
                                    {"front-1", CameraPosition::Front, {}},
                                    {"front-2", CameraPosition::Front, {}}};
  EXPECT_EQ(capture::chooseDevice(devices, CameraPosition::Front)->id, "front-2");
  EXPECT_EQ(capture::chooseDevice(devices, CameraPosition::Back)->id, "back-1");
  std::vector<CameraDevice> backOnly{{"back-1", CameraPosition::Back, {}},
                                     {"back-2", CameraPosition::Back, {}}};
  // With no front camera the fallback is the first device. Two back cameras are listed so that
  // taking the last one would give back-2 and fail.
  EXPECT_EQ(capture::chooseDevice(backOnly, CameraPosition::Front)->id, "back-1");
  platform::test::LogCapture log;
  EXPECT_FALSE(capture::chooseDevice({}, CameraPosition::Front));
  EXPECT_TRUE(log.contains("[Capture] available device not found !"));
}

TEST_F(CameraCapturerTest, FramesArriveInOrderAtTheRateAsked) {
  startAt(30);
  EXPECT_EQ(backend->startedDeviceId(), "synthetic-front");
  // Frame n is due at n/30 s: after each 10 ms step exactly the frames due by then are there.
  for (int step = 1; step <= 100; ++step) {
    pump.advance(10ms);
    // Whole-number division counts the intervals completed, and the 1 adds frame 0, due at time
    // zero. At 30 ms that is 900/1000 + 1 = 1; at 40 ms it is 1200/1000 + 1 = 2, as frame 1 was
    // due at 33.3 ms.
    size_t due = size_t(step * 10 * 30 / 1000 + 1);
    waitForFrames(due);
    // The wait above accepts extra frames; this rejects one that came before its time.
    ASSERT_EQ(delegate->count(), due) << "at " << step * 10 << " ms";
  }
  auto frames = delegate->frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].hasCounter);
    // Counters are compared with the first one received, so a gap, repeat or swap fails whatever
    // the starting number.
    EXPECT_EQ(frames[i].counter, frames[0].counter + i);
    EXPECT_EQ(frames[i].buffer->width, 1280);
    EXPECT_EQ(frames[i].buffer->pixelFormat, kPixelFormatNV12);
    EXPECT_GE(frames[i].deliveredAtNs, frames[i].timeNs) << "frame " << i << " came early";
    if (i == 0) continue;
    EXPECT_NEAR(frames[i].timeNs - frames[i - 1].timeNs, 1e9 / 30, 1) << "frame " << i;
  }
}

TEST_F(CameraCapturerTest, RequestedRateAboveTheFormatsIsCappedToIt) {
  // The log capture must exist before the start, because the capping message is written while the
  // rate is applied.
  platform::test::LogCapture log;
  startAt(60);
  EXPECT_EQ(backend->startedFps(), 30);
  EXPECT_TRUE(log.contains("[Capture] fps 60 exceed max range: 30"));
}

TEST_F(CameraCapturerTest, NoRequestedRateTakesTheFormatsMaximum) {
  startAt(0);
  EXPECT_EQ(backend->startedFps(), 30);
}

TEST_F(CameraCapturerTest, RefusedStartReportsTheErrorAndLeavesItIdle) {
  backend->failNextStart("device busy");
  std::optional<std::string> error;
  std::atomic<bool> done{false};
  auto device = SyntheticCameraBackend::defaultDevices()[0];
  capturer->startCaptureWithDevice(device, device.formats[0], 30,
                                   [&](std::optional<std::string> e) {
                                     error = e;
                                     // Set after the error, so once the test thread sees done it
                                     // can read the string without a race.
                                     done = true;
                                   });
  ASSERT_TRUE(platform::test::waitUntil([&] { return done.load(); }));
  EXPECT_EQ(error, "device busy");
  EXPECT_FALSE(capturer->willBeRunning());
  EXPECT_FALSE(capturer->isRunning());
}

TEST_F(CameraCapturerTest, SwitchUsesTheOtherCameraAndKeepsHandlingInterruptions) {
  capturer->setVideoBgPushMode(CameraCapturer::kBgPushBlack);
  startAt(30);
  capturer->switchCamera();
  EXPECT_FALSE(capturer->usingFrontCamera());
  // The front camera was already running before the switch, so isRunning() alone could pass too
  // early; the device id shows the new one has taken over.
  ASSERT_TRUE(platform::test::waitUntil(
      [&] { return capturer->isRunning() && backend->startedDeviceId() == "synthetic-back"; }));
  pump.advance(40ms);
  waitForFrames(1);
  backend->interrupt(1);
  EXPECT_TRUE(capturer->interrupted());
}

TEST_F(CameraCapturerTest, InterruptionPushesBlackFramesOneIntervalApart) {
  capturer->setVideoBgPushMode(CameraCapturer::kBgPushBlack);
  startAt(30);
  // One millisecond releases frame 0 only, as frame 1 is due at 33.3 ms. Any later frame therefore
  // comes from the interruption handling.
  pump.advance(1ms);
  waitForFrames(1);
  int64_t lastCameraTime = delegate->frames().back().timeNs;
  platform::test::LogCapture log;
  backend->interrupt(3);
  EXPECT_TRUE(log.contains("Capture session interrupted: VideoDeviceInUseByAnotherClient"));
  for (size_t n = 2; n <= 4; ++n) {
    advanceAfterTheSessionQueue(34ms);
    ASSERT_NO_FATAL_FAILURE(waitForFrames(n));
  }
  auto frames = delegate->frames();
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto& buffer = *frames[i].buffer;
    // The luma plane comes first and spans strideY bytes per row, padding included; the rest is
    // chroma. Black is luma 0 with neutral chroma 128.
    size_t luma = size_t(buffer.strideY) * size_t(buffer.height);
    EXPECT_EQ(buffer.width, 1280);
    EXPECT_TRUE(std::all_of(buffer.data.begin(), buffer.data.begin() + long(luma),
                            [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(buffer.data.begin() + long(luma), buffer.data.end(),
                            [](uint8_t v) { return v == 128; }));
    // Stamps must grow by the frame interval, not by the clock step: 34 ms exceeds 33.33 ms by
    // about 0.67 ms, far beyond the 100 ns tolerated.
    EXPECT_NEAR(frames[i].timeNs - lastCameraTime, double(i) * (1e9 / 30), 100);
  }
  backend->endInterruption();
  EXPECT_FALSE(capturer->interrupted());
}

TEST_F(CameraCapturerTest, InterruptionWithLastFrameModeRepeatsTheImage) {
  capturer->setVideoBgPushMode(CameraCapturer::kBgPushLastFrame);
  startAt(30);
  pump.advance(1ms);
  waitForFrames(1);
  backend->interrupt(1);
  advanceAfterTheSessionQueue(34ms);
  ASSERT_NO_FATAL_FAILURE(waitForFrames(2));
  auto frames = delegate->frames();
  EXPECT_EQ(frames[1].buffer->data, frames[0].buffer->data);
  // Same bytes but a different object: the repeated image must be delivered in a buffer of its
  // own.
  EXPECT_NE(frames[1].buffer, frames[0].buffer);
}

TEST_F(CameraCapturerTest, InterruptionWithoutPushModeOnlyLogs) {
  startAt(30);
  pump.advance(1ms);
  waitForFrames(1);
  backend->interrupt(1);
  EXPECT_FALSE(capturer->interrupted());
  // Six frame intervals fit in 200 ms, so a camera or background push still active would raise the
  // count. Absence cannot be polled for, so both queues are drained before counting.
  pump.advance(200ms);
  capturer->sessionQueue()->sync([] {});
  capturer->frameQueue()->sync([] {});
  EXPECT_EQ(delegate->count(), 1u);
}

TEST_F(CameraCapturerTest, RuntimeErrorsRestartOnceUntilAStartSucceeds) {
  startAt(30);
  // Created after the first start, so the "Capture session started." awaited at the end can only
  // come from a restart.
  platform::test::LogCapture log;
  // The first fatal error restarts; the restart itself fails, so the next one gives up.
  backend->failNextStart("gone");
  backend->raiseRuntimeError(-1);
  ASSERT_TRUE(log.waitFor("Attempting to recover from fatal capture error."));
  // The second error must find the retry already marked as used, otherwise it would not take the
  // give-up path.
  ASSERT_TRUE(platform::test::waitUntil([&] { return capturer->hasRetriedOnFatalError(); }));
  backend->raiseRuntimeError(-1);
  ASSERT_TRUE(log.waitFor("Previous fatal error recovery failed."));
  // A media-services reset is not fatal: it restarts, and the started camera allows another
  // fatal retry.
  backend->raiseRuntimeError(CameraCapturer::kMediaServicesWereReset);
  ASSERT_TRUE(log.waitFor("Capture session started."));
  ASSERT_TRUE(platform::test::waitUntil([&] { return !capturer->hasRetriedOnFatalError(); }));
  // Taken after recovery, so one more frame proves the restarted camera delivers; 100 ms covers
  // three intervals.
  size_t before = delegate->count();
  pump.advance(100ms);
  waitForFrames(before + 1);
}
