#include "sdk/capture/v4l2_camera_backend.h"

#include <libyuv/planar_functions.h>

#include "platform/log/log.h"

namespace capture {
namespace log = platform::log;
namespace {
constexpr int kReadTimeoutMs = 100;

bool converts(uint32_t fourcc) { return fourcc == kPixelFormatYUYV || fourcc == kPixelFormatNV12; }

// Bytes a buffer of the format must hold; 0 for a format that is not usable.
size_t requiredBytes(const V4l2Negotiated& format) {
  if (format.width <= 0 || format.height <= 0) return 0;
  size_t rows = size_t(format.height);
  size_t stride = size_t(format.bytesPerLine);
  if (format.fourcc == kPixelFormatYUYV) {
    if (stride < size_t(format.width) * 2) return 0;
    return stride * rows;
  }
  if (format.fourcc == kPixelFormatNV12) {
    if (stride < size_t((format.width + 1) & ~1)) return 0;
    return stride * rows + stride * size_t((format.height + 1) / 2);
  }
  return 0;
}
}  // namespace

std::shared_ptr<RtcPixelBuffer> convertToNV12(const V4l2Negotiated& format,
                                              const V4l2Buffer& buffer, VideoBufferPool& pool) {
  size_t need = requiredBytes(format);
  if (need == 0 || !buffer.data || buffer.bytesUsed < need) return nullptr;
  if (pool.width() != format.width || pool.height() != format.height) return nullptr;
  auto out = pool.acquire();
  if (format.fourcc == kPixelFormatYUYV) {
    libyuv::YUY2ToNV12(buffer.data, format.bytesPerLine, out->data.data(), out->strideY,
                       chromaPlane(*out), out->strideUV, format.width, format.height);
  } else {
    const uint8_t* uv = buffer.data + size_t(format.bytesPerLine) * size_t(format.height);
    libyuv::NV12Copy(buffer.data, format.bytesPerLine, uv, format.bytesPerLine, out->data.data(),
                     out->strideY, chromaPlane(*out), out->strideUV, format.width, format.height);
  }
  return out;
}

V4l2CameraBackend::V4l2CameraBackend(std::shared_ptr<V4l2DeviceLayer> layer)
    : layer_(std::move(layer)) {}

V4l2CameraBackend::~V4l2CameraBackend() { stop(); }

std::vector<CameraDevice> V4l2CameraBackend::devices() {
  std::vector<CameraDevice> out;
  if (!layer_) return out;
  for (const auto& path : layer_->devicePaths()) {
    auto device = layer_->open(path);
    if (!device) continue;
    CameraDevice camera{path, CameraPosition::Front, {}};
    for (const auto& f : device->formats())
      if (converts(f.fourcc)) camera.formats.push_back({f.width, f.height, f.fourcc, f.maxFps});
    if (!camera.formats.empty()) out.push_back(std::move(camera));
  }
  return out;
}

std::optional<std::string> V4l2CameraBackend::start(
    const CameraDevice& device, const CameraFormat& format, int fps,
    std::shared_ptr<platform::DispatchQueue> frameQueue,
    std::weak_ptr<CameraBackendListener> listener) {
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
  return !open();
}

std::optional<std::string> V4l2CameraBackend::open() {
  if (!layer_ || !frameQueue_) return "no device layer";
  auto device = layer_->open(device_.id);
  if (!device) return "cannot open " + device_.id;
  auto agreed = device->setFormat(format_.pixelFormat, format_.width, format_.height, fps_);
  if (!agreed || !converts(agreed->fourcc) || requiredBytes(*agreed) == 0)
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
  if (auto target = listener_.lock()) target->onCameraStarted();
  reading_ = true;
  reader_ = std::thread([this, device, format = *agreed] { readLoop(device, format); });
  return std::nullopt;
}

void V4l2CameraBackend::readLoop(std::shared_ptr<V4l2Device> device, V4l2Negotiated format) {
  auto pool = VideoBufferPool::create(format.width, format.height);
  while (reading_) {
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
