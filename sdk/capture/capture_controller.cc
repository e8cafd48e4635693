#include "sdk/capture/capture_controller.h"

#include <algorithm>

#include "platform/log/log.h"

namespace capture {
namespace log = platform::log;
namespace {
constexpr int kMaxFps = 60;
constexpr int kMinReportedSize = 50;
// A frame may come up to this much faster than the nominal rate and still pass.
constexpr double kRateTolerance = 1.3;

double seconds(const RtcMediaTime& time) {
  return time.timescale > 0 ? double(time.value) / double(time.timescale) : 0;
}
}  // namespace

std::shared_ptr<CaptureController> CaptureController::initWithCapturer(
    std::shared_ptr<CameraCapturer> capturer, std::shared_ptr<RTCVideoSource> outputDelegate) {
  auto controller =
      std::make_shared<CaptureController>(std::move(capturer), std::move(outputDelegate));
  if (controller->capturer_) controller->capturer_->didCreateCaptureDelegate(controller);
  return controller;
}

CaptureController::CaptureController(std::shared_ptr<CameraCapturer> capturer,
                                     std::shared_ptr<RTCVideoSource> outputDelegate)
    : capturer_(std::move(capturer)), outputDelegate_(outputDelegate) {}

void CaptureController::startCapture() {
  if (capturer_) capturer_->startCapture();
}

void CaptureController::stopCapture() {
  if (capturer_) capturer_->stopCapture();
}

void CaptureController::capturerDidChangeOutputFormat(int width, int height, int fps) {
  log::logf(log::Level::Info, "[Capture] adapt size: (%d, %d) fps: %d", width, height, fps);
  if (width < kMinReportedSize || height < kMinReportedSize) return;
  outputWidth_ = width;
  outputHeight_ = height;
  if (fps >= 0) {
    fps_ = std::min(fps, kMaxFps);
    if (fps == 0)
      frameInterval_ = 0;
    else if (fps < kMaxFps)
      frameInterval_ = 1.0 / fps / kRateTolerance;
  }
  if (auto source = outputDelegate_.lock()) source->adaptOutputFormatToWidth(width, height, fps);
}

bool CaptureController::passesRateLimit(const RtcMediaTime& time) {
  double interval = frameInterval_;
  double now = seconds(time);
  std::lock_guard<std::mutex> lock(mutex_);
  if (interval != 0 && previousEnqueueSeconds_) {
    double delta = now - *previousEnqueueSeconds_;
    if (delta > 0 && delta < interval) return false;
  }
  previousEnqueueSeconds_ = now;
  return true;
}

std::shared_ptr<RtcPixelBuffer> CaptureController::fitToOutputSize(
    std::shared_ptr<RtcPixelBuffer> buffer) {
  int width = outputWidth_, height = outputHeight_;
  if (width <= 0 || height <= 0 || (buffer->width == width && buffer->height == height))
    return buffer;
  std::shared_ptr<FrameScaler> scaler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scaler_ || scaler_->width() != width || scaler_->height() != height)
      scaler_ = std::make_shared<FrameScaler>(width, height);
    scaler = scaler_;
  }
  return scaler->scale(*buffer);
}

void CaptureController::capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) {
  auto source = outputDelegate_.lock();
  if (!source || !frame || !frame->pixelBuffer) return;
  if (!passesRateLimit(frame->time)) return;
  auto buffer = fitToOutputSize(frame->pixelBuffer);
  if (!buffer) return;
  RTCVideoFrame out;
  out.width = buffer->width;
  out.height = buffer->height;
  out.rotation = RTCVideoRotation(rotation_.load());
  out.timeStampNs = int64_t(seconds(frame->time) * 1e9);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastDelivered_ = buffer;
  }
  source->didCaptureVideoFrame(out);
}

std::shared_ptr<RtcPixelBuffer> CaptureController::lastDeliveredBuffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDelivered_;
}

}  // namespace capture
