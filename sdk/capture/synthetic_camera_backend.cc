/*
 * Plays the part of a camera by drawing numbered NV12 pictures at a steady rate and passing them
 * to a listener. Each start, restart or end of an interruption begins a new Stream, whose frames
 * schedule one another on the frame queue until its active flag is cleared. The mutex guards the
 * settings and the current stream and is released before the listener is called, so the listener
 * may call back into the backend. Tests can make a start fail, interrupt the stream or raise an
 * error, and read the drawn number back with frameCounter.
 */
#include "sdk/capture/synthetic_camera_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/dispatch/clock.h"
#include "sdk/capture/video_buffer.h"

namespace capture {
namespace {
// The frame number is drawn as 32 square cells across the top rows, bright for 1 and dark for
// 0, large enough to be read back after lossy coding: 16 pixels a side where the picture is at
// least 512 wide, else 8.
constexpr int kCounterBits = 32;
constexpr uint8_t kOne = 235, kZero = 16, kBackground = 80, kBar = 200;
constexpr int kBarWidth = 24, kBarStep = 8;

int cellSize(int width) { return width >= kCounterBits * 16 ? 16 : 8; }

// The bar moves 8 pixels per frame and wraps at the picture width, so at 640 wide it is back at
// the left edge after 80 frames. It starts below the first row of cells to leave the number
// readable. A picture narrower than 256 pixels gets no number.
void draw(RtcPixelBuffer& buffer, uint64_t counter) {
  size_t luma = size_t(buffer.strideY) * size_t(buffer.height);
  std::memset(buffer.data.data(), kBackground, luma);
  std::memset(buffer.data.data() + luma, 128, buffer.data.size() - luma);
  const int cell = cellSize(buffer.width);
  int barX = int((counter * kBarStep) % uint64_t(buffer.width));
  for (int y = cell; y < buffer.height; ++y) {
    uint8_t* row = buffer.data.data() + size_t(y) * size_t(buffer.strideY);
    for (int x = barX; x < std::min(buffer.width, barX + kBarWidth); ++x) row[x] = kBar;
  }
  if (buffer.width < kCounterBits * cell || buffer.height < cell) return;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    // The highest bit is leftmost, so counter 5 lights cells 29 and 31. Only the low 32 bits are
    // drawn.
    uint8_t value = (counter >> (kCounterBits - 1 - bit)) & 1 ? kOne : kZero;
    for (int y = 0; y < cell; ++y)
      std::memset(buffer.data.data() + size_t(y) * size_t(buffer.strideY) + size_t(bit * cell),
                  value, size_t(cell));
  }
}
}  // namespace

// One unbroken run of frames. Queued callbacks hold their own Stream, so clearing active ends that
// run without touching a newer one.
struct SyntheticCameraBackend::Stream {
  int64_t startNs = 0;
  uint64_t index = 0;
  std::atomic<bool> active{true};
  std::shared_ptr<VideoBufferPool> pool;
};

std::vector<CameraDevice> SyntheticCameraBackend::defaultDevices() {
  std::vector<CameraFormat> formats{{640, 480, kPixelFormatNV12, 30},
                                    {1280, 720, kPixelFormatNV12, 30},
                                    {1920, 1080, kPixelFormatNV12, 30}};
  return {{"synthetic-front", CameraPosition::Front, formats},
          {"synthetic-back", CameraPosition::Back, formats}};
}

SyntheticCameraBackend::SyntheticCameraBackend(std::vector<CameraDevice> devices)
    : devices_(std::move(devices)) {}

std::vector<CameraDevice> SyntheticCameraBackend::devices() { return devices_; }

std::optional<std::string> SyntheticCameraBackend::start(
    const CameraDevice& device, const CameraFormat& format, int fps,
    std::shared_ptr<platform::DispatchQueue> frameQueue,
    std::weak_ptr<CameraBackendListener> listener) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failNextStart_) {
      auto error = std::move(failNextStart_);
      // Moving from an optional leaves it engaged, so without the reset the next start would fail
      // too.
      failNextStart_.reset();
      return error;
    }
    // Checked before anything is stored, so a refused start leaves the earlier settings and stream
    // alone. The rate must be positive because the frame times are divided by it.
    if (format.width <= 0 || format.height <= 0 || fps <= 0 || !frameQueue)
      return "unsupported format";
    device_ = device;
    format_ = format;
    fps_ = fps;
    frameQueue_ = std::move(frameQueue);
    listener_ = std::move(listener);
    started_ = true;
  }
  beginStream();
  return std::nullopt;
}

// Uses the settings of the last accepted start and refuses after stop(). An injected failure is
// used up here as well, but its text is lost because only a bool is returned.
bool SyntheticCameraBackend::restart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return false;
    if (failNextStart_) {
      failNextStart_.reset();
      return false;
    }
  }
  beginStream();
  return true;
}

void SyntheticCameraBackend::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) stream_->active = false;
  stream_.reset();
  started_ = false;
}

void SyntheticCameraBackend::beginStream() {
  auto stream = std::make_shared<Stream>();
  stream->startNs = captureClockNs();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old run is ended before the new one takes its place, otherwise two runs would deliver
    // frames side by side.
    if (stream_) stream_->active = false;
    stream->pool = VideoBufferPool::create(format_.width, format_.height);
    stream_ = stream;
  }
  if (auto target = listener()) target->onCameraStarted();
  scheduleFrame(stream);
}

void SyntheticCameraBackend::scheduleFrame(std::shared_ptr<Stream> stream) {
  std::shared_ptr<platform::DispatchQueue> queue;
  int fps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue = frameQueue_;
    fps = fps_;
  }
  if (!queue || !stream->active) return;
  // Due times count from the start of the stream, so delays and rounding do not add up. At 30 fps,
  // frame 1 is due after 33,333,333 ns and frame 3 after exactly 100,000,000 ns.
  int64_t dueNs = stream->startNs + int64_t(stream->index) * 1'000'000'000 / fps;
  int64_t waitNs = std::max<int64_t>(0, dueNs - captureClockNs());
  // Rounded up to whole milliseconds so that a frame is not sent early: 33,333,333 ns becomes 34
  // ms. A late frame waits 0 ms, and the stream catches up without skipping any.
  auto delay = std::chrono::milliseconds((waitNs + 999'999) / 1'000'000);
  // Held weakly so that a queued frame does not keep the backend alive.
  std::weak_ptr<SyntheticCameraBackend> weak = weak_from_this();
  queue->asyncAfter(delay, [weak, stream] {
    auto self = weak.lock();
    if (!self || !stream->active) return;
    self->emitFrame(stream);
    ++stream->index;
    self->scheduleFrame(stream);
  });
}

void SyntheticCameraBackend::emitFrame(const std::shared_ptr<Stream>& stream) {
  uint64_t counter;
  int fps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The drawn number runs on across streams, while the stream's index starts again at 0.
    counter = nextCounter_++;
    fps = fps_;
  }
  auto buffer = stream->pool->acquire();
  draw(*buffer, counter);
  // The frame carries its due time, not the moment it was drawn, so timestamps stay evenly spaced
  // when the queue runs late.
  int64_t timeNs = stream->startNs + int64_t(stream->index) * 1'000'000'000 / fps;
  auto frame = RtcVideoFrame::frameWithPixelBuffer(buffer, {timeNs, 1'000'000'000, 1, 0});
  if (auto target = listener()) target->onCameraFrame(std::move(frame));
}

std::shared_ptr<CameraBackendListener> SyntheticCameraBackend::listener() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_.lock();
}

void SyntheticCameraBackend::failNextStart(std::string error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failNextStart_ = std::move(error);
}

// Only the frames stop. started_ stays set, which is how endInterruption knows to resume.
void SyntheticCameraBackend::interrupt(int reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_) stream_->active = false;
  }
  if (auto target = listener()) target->onCameraInterrupted(reason);
}

void SyntheticCameraBackend::endInterruption() {
  if (auto target = listener()) target->onCameraInterruptionEnded();
  bool resume;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read after the listener has been told, so a listener that calls stop() in that callback
    // prevents the resume.
    resume = started_;
  }
  if (resume) beginStream();
}

// started_ stays set here too, so restart() can bring the camera back.
void SyntheticCameraBackend::raiseRuntimeError(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_) stream_->active = false;
  }
  if (auto target = listener()) target->onCameraRuntimeError(code);
}

std::string SyntheticCameraBackend::startedDeviceId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ ? device_.id : std::string();
}

int SyntheticCameraBackend::startedFps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ ? fps_ : 0;
}

// Samples the centre of each cell, where coding blur from the neighbours is weakest; with 16-pixel
// cells the last bit is read at (504, 8). The threshold of 128 lies between the drawn 16 and 235.
// The cell size comes from the buffer's width, so the picture must still have the size it was
// drawn at.
std::optional<uint64_t> SyntheticCameraBackend::frameCounter(const RtcPixelBuffer& buffer) {
  const int cell = cellSize(buffer.width);
  if (!isCompleteNV12(buffer) || buffer.width < kCounterBits * cell || buffer.height < cell)
    return std::nullopt;
  const size_t middle = size_t(cell / 2);
  uint64_t counter = 0;
  for (int bit = 0; bit < kCounterBits; ++bit)
    counter = counter << 1 |
              (buffer.data[middle * size_t(buffer.strideY) + size_t(bit * cell) + middle] > 128);
  return counter;
}

}  // namespace capture
