/*
 * Checks the path from a V4L2 device to NV12 frames, mostly against a scripted device and finally
 * against the kernel layer. A test sets what the fake driver lists or answers, starts capture
 * through CameraCapturer and pushes raw buffers; reads drain the fake's queue and the converted
 * frames gather in a delegate. The list and the answer must be in place before the start, because
 * negotiation uses them. Results arrive asynchronously, so tests poll for them and the fakes guard
 * their queues with mutexes. The MJPEG conversion tests skip all this and call the converter
 * directly.
 */
#include "sdk/capture/v4l2_camera_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "sdk/capture/camera_capturer.h"
#include "sdk/capture/v4l2_kernel_device.h"
#include "tests/sdk/capture/jpeg_picture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

using capture::CameraCapturer;
using capture::kPixelFormatMJPG;
using capture::kPixelFormatNV12;
using capture::kPixelFormatYUYV;
using capture::V4l2CameraBackend;
using capture::V4l2FormatDesc;
using capture::V4l2Negotiated;
using capture::V4l2Read;
using capture::V4l2ReadStatus;

namespace {
constexpr uint32_t kH264 = capture::fourcc('H', '2', '6', '4');

// A file that cannot be opened gives an empty vector rather than an error, so callers have to
// check for emptiness.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream file(std::string(RTC_CAMERA_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A device whose driver answers format requests with `answer` (or echoes the request) and
// whose buffers the test queues.
class FakeDevice : public capture::V4l2Device {
 public:
  std::vector<V4l2FormatDesc> list;
  std::optional<V4l2Negotiated> answer;

  std::vector<V4l2FormatDesc> formats() override { return list; }
  std::optional<V4l2Negotiated> setFormat(uint32_t fourcc, int width, int height,
                                          int fps) override {
    std::lock_guard lock(mutex_);
    // The request is recorded before `answer` is looked at, so lastAsked() shows what was asked
    // for even when the driver replies with something else.
    asked = {fourcc, width, height, 0, fps};
    if (answer) return answer;
    // YUYV packs two bytes per pixel, so 640 pixels make a 1280-byte row; an NV12 luma row has one
    // byte per pixel.
    int stride = fourcc == kPixelFormatYUYV ? width * 2 : width;
    return V4l2Negotiated{fourcc, width, height, stride, fps};
  }
  bool startStreaming() override { return streaming = true; }
  void stopStreaming() override { streaming = false; }
  // Hands out the oldest queued item, waiting up to the timeout for one. The returned view points
  // into current_, not into a copy, so it is valid only until the next read replaces that item.
  V4l2Read read(int timeoutMs) override {
    std::unique_lock lock(mutex_);
    // A blocking read as the driver's is; the test never waits on this timeout.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue_.empty(); });
    // The wait ended by timeout with nothing queued; a default V4l2Read reports that.
    if (queue_.empty()) return {};
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (current_.status != V4l2ReadStatus::Frame) return {current_.status, {}};
    return {V4l2ReadStatus::Frame, {current_.bytes.data(), current_.bytes.size(), current_.ts}};
  }
  void push(std::vector<uint8_t> bytes, int64_t ts) {
    std::lock_guard lock(mutex_);
    queue_.push_back({V4l2ReadStatus::Frame, std::move(bytes), ts});
    changed_.notify_all();
  }
  // The disconnection joins the same queue as the frames, so buffers pushed earlier are still read
  // first.
  void disconnect() {
    std::lock_guard lock(mutex_);
    queue_.push_back({V4l2ReadStatus::Disconnected, {}, 0});
    changed_.notify_all();
  }
  V4l2Negotiated lastAsked() {
    std::lock_guard lock(mutex_);
    return asked;
  }
  std::atomic<bool> streaming{false};

 private:
  struct Item {
    V4l2ReadStatus status;
    std::vector<uint8_t> bytes;
    int64_t ts;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  // Owns the bytes of the last buffer read, which has already left the queue.
  Item current_;
  V4l2Negotiated asked;
};

class FakeLayer : public capture::V4l2DeviceLayer {
 public:
  std::map<std::string, std::shared_ptr<FakeDevice>> devices;
  std::vector<std::string> devicePaths() override {
    std::vector<std::string> out;
    for (const auto& [path, device] : devices) out.push_back(path);
    return out;
  }
  // Opening a path again returns the same device object, with its queue and settings intact; a
  // path missing from the map gives null.
  std::shared_ptr<capture::V4l2Device> open(const std::string& path) override {
    auto it = devices.find(path);
    return it == devices.end() ? nullptr : it->second;
  }
};

class Frames : public capture::QueloVideoCapturerDelegate {
 public:
  void capturerDidChangeOutputFormat(int, int, int) override {}
  void capturerDidUpdateRotation(uint64_t) override {}
  void capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
  }
  // Returns a copy made under the lock, so a test can walk it while further frames arrive.
  std::vector<std::shared_ptr<RtcVideoFrame>> all() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<RtcVideoFrame>> frames_;
};

// A YUYV image whose pixels all have luma y, and chroma u and v.
std::vector<uint8_t> yuyv(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> bytes;
  // Each four-byte group covers two pixels that share one u and v. A 640x480 image takes 153,600
  // groups, or 614,400 bytes.
  for (int i = 0; i < width * height / 2; ++i) bytes.insert(bytes.end(), {y, u, y, v});
  return bytes;
}

class V4l2CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list mixes one format the backend cannot convert with sizes and rates that compete with
    // each other, so both filtering and ranking show in the result.
    camera->list = {{kH264, 1280, 720, 30},
                    {kPixelFormatMJPG, 1920, 1080, 30},
                    {kPixelFormatYUYV, 640, 480, 30},
                    {kPixelFormatYUYV, 1280, 720, 10},
                    {kPixelFormatNV12, 1280, 720, 30}};
    layer->devices["/dev/video0"] = camera;
    capturer->didCreateCaptureDelegate(frames);
  }
  void TearDown() override {
    capturer->stopCapture();
    // The empty block makes the test wait its turn on the session queue, behind work already
    // there, before the fixture's members are destroyed.
    capturer->sessionQueue()->sync([] {});
  }
  // Starts capture and waits until it runs. A failed assertion here returns from this helper only;
  // the calling test carries on with its failure recorded.
  void start(double width, double height, int fps) {
    capturer->setResolution(width, height);
    capturer->setFps(fps);
    capturer->startCapture();
    ASSERT_TRUE(platform::test::waitUntil([&] { return capturer->isRunning(); }));
  }

  std::shared_ptr<FakeDevice> camera = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  std::shared_ptr<V4l2CameraBackend> backend = std::make_shared<V4l2CameraBackend>(layer);
  std::shared_ptr<CameraCapturer> capturer = CameraCapturer::create(backend);
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
};
}  // namespace

// Four of the five listed formats remain, as the H.264 entry is left out.
TEST_F(V4l2CameraTest, ListsOnlyTheFormatsItConverts) {
  auto devices = backend->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "/dev/video0");
  ASSERT_EQ(devices[0].formats.size(), 4u);
  for (const auto& f : devices[0].formats) EXPECT_NE(f.pixelFormat, kH264);
}

TEST_F(V4l2CameraTest, NegotiatesTheNearestFormatPreferringNV12AndCapsTheRate) {
  // The portrait request 720x1280 is matched to the landscape 1280x720. NV12 at that size beats
  // YUYV at the same size, which offers only 10 frames a second, and the requested rate of 60
  // falls to the format's 30.
  start(720, 1280, 60);
  EXPECT_EQ(camera->lastAsked().fourcc, kPixelFormatNV12);
  EXPECT_EQ(camera->lastAsked().width, 1280);
  EXPECT_EQ(camera->lastAsked().fps, 30);
  EXPECT_TRUE(camera->streaming);
}

TEST_F(V4l2CameraTest, YuyvFramesArriveAsNV12WithTheirTimes) {
  // YUYV is the only listed format of exactly 640x480, so it wins here although NV12 is preferred
  // above.
  start(640, 480, 30);
  ASSERT_EQ(camera->lastAsked().fourcc, kPixelFormatYUYV);
  camera->push(yuyv(640, 480, 90, 100, 200), 1'000'000);
  // A second frame with a different luma and time shows that each output keeps its own pixels and
  // timestamp.
  camera->push(yuyv(640, 480, 91, 100, 200), 34'000'000);
  ASSERT_TRUE(platform::test::waitUntil([&] { return frames->all().size() == 2; }));
  auto got = frames->all();
  const auto& buffer = *got[0]->pixelBuffer;
  EXPECT_EQ(buffer.pixelFormat, kPixelFormatNV12);
  EXPECT_EQ(buffer.width, 640);
  EXPECT_EQ(buffer.data[0], 90);
  EXPECT_EQ(capture::chromaPlane(buffer)[0], 100);
  EXPECT_EQ(capture::chromaPlane(buffer)[1], 200);
  EXPECT_EQ(got[0]->time.value, 1'000'000);
  EXPECT_EQ(got[1]->pixelBuffer->data[0], 91);
  EXPECT_EQ(got[1]->time.value, 34'000'000);
}

TEST_F(V4l2CameraTest, NV12FramesWithPaddedRowsAreCopiedWithoutThePadding) {
  // Each row is 1344 bytes long, 1280 of pixels and 64 of padding.
  camera->answer = V4l2Negotiated{kPixelFormatNV12, 1280, 720, 1344, 30};
  start(1280, 720, 30);
  // Padding and chroma hold 128 while the luma pixels are set to 50, so any padding byte copied
  // into the luma plane would fail the check below.
  std::vector<uint8_t> bytes(size_t(1344) * 720 * 3 / 2, 128);
  for (int y = 0; y < 720; ++y) std::fill_n(bytes.begin() + y * 1344, 1280, uint8_t(50));
  camera->push(bytes, 5);
  ASSERT_TRUE(platform::test::waitUntil([&] { return frames->all().size() == 1; }));
  const auto& buffer = *frames->all()[0]->pixelBuffer;
  EXPECT_EQ(buffer.strideY, 1280);
  size_t luma = size_t(buffer.strideY) * 720;
  EXPECT_TRUE(std::all_of(buffer.data.begin(), buffer.data.begin() + long(luma),
                          [](uint8_t v) { return v == 50; }));
}

TEST_F(V4l2CameraTest, ShortBuffersAreDroppedNotReadPast) {
  start(640, 480, 30);
  auto whole = yuyv(640, 480, 60, 128, 128);
  // One byte is missing: 614,399 of the 614,400 a full image needs. The whole buffer follows it in
  // the queue, so once that one arrives the short one has already been dealt with, and time 2 on
  // the only frame shows it was dropped.
  camera->push(std::vector<uint8_t>(whole.begin(), whole.end() - 1), 1);
  camera->push(whole, 2);
  ASSERT_TRUE(platform::test::waitUntil([&] { return frames->all().size() == 1; }));
  EXPECT_EQ(frames->all()[0]->time.value, 2);
}

TEST_F(V4l2CameraTest, RefusedNegotiationFailsTheStart) {
  struct Case {
    const char* name;
    V4l2Negotiated answer;
  };
  // Each answer breaks one rule: the format must be convertible, a YUYV row of 640 pixels needs at
  // least 1280 bytes, the size must be positive, and a row length that no longer fits an int shows
  // up as negative.
  const Case cases[] = {{"driver switched to H.264", {kH264, 640, 480, 1280, 30}},
                        {"stride shorter than a row", {kPixelFormatYUYV, 640, 480, 640, 30}},
                        {"no size", {kPixelFormatYUYV, 0, 0, 0, 30}},
                        {"row length past an int", {kPixelFormatNV12, 640, 480, -2, 30}}};
  auto device = backend->devices()[0];
  for (const auto& c : cases) {
    camera->answer = c.answer;
    std::optional<std::string> error;
    std::atomic<bool> done{false};
    // The callback writes to locals by reference, so the test has to see `done` before they go out
    // of scope. `error` is stored first, which makes it safe to read once `done` is true.
    capturer->startCaptureWithDevice(device, device.formats[0], 30, [&](auto e) {
      error = e;
      done = true;
    });
    ASSERT_TRUE(platform::test::waitUntil([&] { return done.load(); })) << c.name;
    EXPECT_TRUE(error) << c.name;
    EXPECT_FALSE(capturer->isRunning()) << c.name;
  }
}

TEST_F(V4l2CameraTest, DisconnectionIsARuntimeError) {
  start(640, 480, 30);
  platform::test::LogCapture log;
  // The device leaves the layer before the disconnection is queued, so the recovery attempt cannot
  // find it and open it again.
  layer->devices.clear();
  camera->disconnect();
  // On Linux 19 is ENODEV, reported here as a negative number.
  ASSERT_TRUE(log.waitFor("Capture session runtime error: -19"));
  // The one recovery attempt cannot reopen a device that is gone.
  ASSERT_TRUE(log.waitFor("Attempting to recover from fatal capture error."));
  ASSERT_TRUE(platform::test::waitUntil([&] { return capturer->hasRetriedOnFatalError(); }));
}

namespace {
// Rows start strideY bytes apart, so the stride and not the width locates row y.
uint8_t lumaAt(const RtcPixelBuffer& buffer, int x, int y) {
  return buffer.data[size_t(y) * size_t(buffer.strideY) + size_t(x)];
}
}  // namespace

TEST(V4l2MjpegConversion, DecodesTheChromaSamplingsCamerasSend) {
  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
  };
  // The fixture covers a file not made by jpegPicture; the others cover the three samplings, with
  // a dark left half of 0x20 and a light right half of 0xc0.
  const Case cases[] = {{"4:2:0 from another encoder", fixture("mjpg_64x48_420.jpg")},
                        {"4:2:0", capture::test::jpegPicture(64, 48, 0x20, 0xc0, 2, 2)},
                        {"4:2:2", capture::test::jpegPicture(64, 48, 0x20, 0xc0, 2, 1)},
                        {"4:4:4", capture::test::jpegPicture(64, 48, 0x20, 0xc0, 1, 1)}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.jpeg.empty()) << c.name;
    auto pool = capture::VideoBufferPool::create(64, 48);
    // The row length is 0 because compressed data has no fixed rows; the buffer's size sets its
    // extent.
    auto out = capture::convertToNV12({kPixelFormatMJPG, 64, 48, 0, 30},
                                      {c.jpeg.data(), c.jpeg.size(), 0}, *pool);
    ASSERT_TRUE(out) << c.name;
    ASSERT_TRUE(capture::isCompleteNV12(*out)) << c.name;
    // The samples lie well inside each half, away from the edge at x = 32 where JPEG blurs the
    // tones. Lossy coding makes the values approximate, hence the tolerance of 3, and grey has
    // both chroma values near 128.
    EXPECT_NEAR(lumaAt(*out, 4, 4), 0x20, 3) << c.name;
    EXPECT_NEAR(lumaAt(*out, 60, 44), 0xc0, 3) << c.name;
    EXPECT_NEAR(capture::chromaPlane(*out)[0], 128, 3) << c.name;
    EXPECT_NEAR(capture::chromaPlane(*out)[1], 128, 3) << c.name;
  }
}

TEST(V4l2MjpegConversion, RefusesPicturesThatDoNotFitTheNegotiatedSize) {
  auto jpeg = fixture("mjpg_64x48_420.jpg");
  std::vector<uint8_t> garbage(512, 0x5a);
  struct Case {
    const char* name;
    int width, height;
    const uint8_t* data;
    size_t size;
  };
  // The first two cases use a valid 64x48 picture with a different negotiated size. The last two
  // pass a real pointer but a size of 2 or 0, so the converter has to go by the size and not by
  // what lies beyond it.
  const Case cases[] = {{"picture larger than negotiated", 32, 24, jpeg.data(), jpeg.size()},
                        {"picture smaller than negotiated", 128, 96, jpeg.data(), jpeg.size()},
                        {"not a JPEG", 64, 48, garbage.data(), garbage.size()},
                        {"only the start marker", 64, 48, jpeg.data(), 2},
                        {"empty buffer", 64, 48, jpeg.data(), 0}};
  for (const auto& c : cases) {
    auto pool = capture::VideoBufferPool::create(c.width, c.height);
    EXPECT_FALSE(capture::convertToNV12({kPixelFormatMJPG, c.width, c.height, 0, 30},
                                        {c.data, c.size, 0}, *pool))
        << c.name;
  }
}

TEST_F(V4l2CameraTest, MjpegFramesArriveAsNV12) {
  // MJPEG is made the only choice before the start, so negotiation cannot settle on a raw format.
  camera->list = {{kPixelFormatMJPG, 64, 48, 30}};
  start(64, 48, 30);
  ASSERT_EQ(camera->lastAsked().fourcc, kPixelFormatMJPG);
  camera->push(capture::test::jpegPicture(64, 48, 0x20, 0xc0, 2, 1), 7);
  ASSERT_TRUE(platform::test::waitUntil([&] { return frames->all().size() == 1; }));
  const auto& buffer = *frames->all()[0]->pixelBuffer;
  EXPECT_EQ(buffer.pixelFormat, kPixelFormatNV12);
  EXPECT_EQ(buffer.width, 64);
  EXPECT_NEAR(lumaAt(buffer, 60, 2), 0xc0, 3);
}

TEST(V4l2KernelDevice, PathsThatAreNotCaptureDevicesDoNotOpen) {
  capture::V4l2KernelDeviceLayer layer;
  for (const char* path : {"/dev/null", "/nonexistent/video0"})
    EXPECT_FALSE(layer.open(path)) << path;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  for (const auto& path : layer.devicePaths()) EXPECT_EQ(path.rfind("/dev/video", 0), 0u) << path;
}

// Runs only where the machine has a camera; CI machines have none.
TEST(V4l2KernelDevice, RealCameraDeliversNV12Frames) {
  auto layer = std::make_shared<capture::V4l2KernelDeviceLayer>();
  auto backend = std::make_shared<V4l2CameraBackend>(layer);
  auto devices = backend->devices();
  if (devices.empty()) GTEST_SKIP() << "no video capture device under /dev/video*";
  auto capturer = CameraCapturer::create(backend);
  auto frames = std::make_shared<Frames>();
  capturer->didCreateCaptureDelegate(frames);
  capturer->setResolution(640, 480);
  capturer->startCapture();
  // Three frames are awaited because the time check at the end compares the first with the third.
  ASSERT_TRUE(platform::test::waitUntil([&] { return frames->all().size() >= 3; }))
      << "no frames from " << devices[0].id;
  capturer->stopCapture();
  capturer->sessionQueue()->sync([] {});
  // A driver may settle on a size other than the requested 640x480, so the frames are held to what
  // was negotiated.
  auto agreed = backend->negotiated();
  ASSERT_TRUE(agreed);
  auto got = frames->all();
  for (const auto& frame : got) {
    ASSERT_TRUE(capture::isCompleteNV12(*frame->pixelBuffer));
    EXPECT_EQ(frame->pixelBuffer->width, agreed->width);
    EXPECT_EQ(frame->pixelBuffer->height, agreed->height);
  }
  EXPECT_LT(got[0]->time.value, got[2]->time.value);
}
