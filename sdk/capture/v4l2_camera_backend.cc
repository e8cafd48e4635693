/*
 * Streams a camera from the device layer: open() agrees on a format, starts the device and
 * launches a reader thread that converts each driver buffer to NV12 and posts it to the frame
 * queue. start() stores the request and restart() reuses it; both take down the previous stream
 * through joinReader() before opening again. The atomic reading_ ends the reader's loop, while
 * mutex_ covers started_, open_ and negotiated_.
 */
#include "sdk/capture/v4l2_camera_backend.h"

#include "platform/log/log.h"

namespace capture {
namespace log = platform::log;
namespace {
// Bounds how long an idle reader waits before it looks at reading_ again, so joining it takes
// about 100 ms at most.
constexpr int kReadTimeoutMs = 100;

}  // namespace

V4l2CameraBackend::V4l2CameraBackend(std::shared_ptr<V4l2DeviceLayer> layer)
    : layer_(std::move(layer)) {}

V4l2CameraBackend::~V4l2CameraBackend() { stop(); }

std::vector<CameraDevice> V4l2CameraBackend::devices() {
  std::vector<CameraDevice> out;
  if (!layer_) return out;
  for (const auto& path : layer_->devicePaths()) {
    auto device = layer_->open(path);
    if (!device) continue;
    // The position is Front for every device. Formats that convertsToNV12 refuses are left out,
    // and a device with none left is not listed.
    CameraDevice camera{path, CameraPosition::Front, {}};
    for (const auto& f : device->formats())
      if (convertsToNV12(f.fourcc))
        camera.formats.push_back({f.width, f.height, f.fourcc, f.maxFps});
    if (!camera.formats.empty()) out.push_back(std::move(camera));
  }
  return out;
}

std::optional<std::string> V4l2CameraBackend::start(
    const CameraDevice& device, const CameraFormat& format, int fps,
    std::shared_ptr<platform::DispatchQueue> frameQueue,
    std::weak_ptr<CameraBackendListener> listener) {
  // Clears started_ too, so a start that then fails leaves nothing for restart() to resume.
  stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = device;
    format_ = format;
    fps_ = fps;
    frameQueue_ = std::move(frameQueue);
    listener_ = std::move(listener);
  }
  return open();
}

bool V4l2CameraBackend::restart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return false;
  }
  joinReader();
  // open() returns an error text, so an empty result means success. started_ stays true after a
  // failure here, which lets a later restart() try again.
  return !open();
}

std::optional<std::string> V4l2CameraBackend::open() {
  if (!layer_ || !frameQueue_) return "no device layer";
  auto device = layer_->open(device_.id);
  if (!device) return "cannot open " + device_.id;
  auto agreed = device->setFormat(format_.pixelFormat, format_.width, format_.height, fps_);
  if (!agreed || !convertsToNV12(agreed->fourcc) || !isUsableDeviceFormat(*agreed))
    return "format not supported by " + device_.id;
  if (agreed->width != format_.width || agreed->height != format_.height)
    log::logf(log::Level::Info, "[Capture] %s gives %dx%d for %dx%d", device_.id.c_str(),
              agreed->width, agreed->height, format_.width, format_.height);
  if (!device->startStreaming()) return "cannot stream from " + device_.id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = device;
    negotiated_ = agreed;
    started_ = true;
  }
  // Called before the reader exists, so the listener hears of the start ahead of any frame or read
  // error.
  if (auto target = listener_.lock()) target->onCameraStarted();
  reading_ = true;
  reader_ = std::thread([this, device, format = *agreed] { readLoop(device, format); });
  return std::nullopt;
}

void V4l2CameraBackend::readLoop(std::shared_ptr<V4l2Device> device, V4l2Negotiated format) {
  auto pool = VideoBufferPool::create(format.width, format.height);
  while (reading_) {
    // The data is valid only until the next read, so each pass converts it into a pooled buffer
    // before looping.
    V4l2Read read = device->read(kReadTimeoutMs);
    if (read.status == V4l2ReadStatus::Timeout) continue;
    if (read.status != V4l2ReadStatus::Frame) {
      int code =
          read.status == V4l2ReadStatus::Disconnected ? kErrorDeviceDisconnected : kErrorReadFailed;
      if (auto target = listener_.lock()) target->onCameraRuntimeError(code);
      return;
    }
    // A short buffer is dropped rather than read past its end.
    auto buffer = convertToNV12(format, read.buffer, *pool);
    if (!buffer) continue;
    auto frame =
        RtcVideoFrame::frameWithPixelBuffer(buffer, {read.buffer.timestampNs, 1'000'000'000, 1, 0});
    frameQueue_->async([listener = listener_, frame] {
      if (auto target = listener.lock()) target->onCameraFrame(frame);
    });
  }
}

void V4l2CameraBackend::joinReader() {
  reading_ = false;
  // The reader may hold the last reference to whoever owns this backend.
  if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id())
    reader_.detach();
  else if (reader_.joinable())
    reader_.join();
  std::shared_ptr<V4l2Device> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = std::move(open_);
  }
  // After a join no conversion can still be using the device's buffers. open_ was moved out, so a
  // repeated call does not stop the device twice.
  if (device) device->stopStreaming();
}

void V4l2CameraBackend::stop() {
  joinReader();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
}

std::optional<V4l2Negotiated> V4l2CameraBackend::negotiated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return negotiated_;
}

}  // namespace capture
