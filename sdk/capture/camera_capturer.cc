/*
 * Picks a camera and a format, runs the backend and passes its frames, cropped if asked, to the
 * delegate. Starts, stops and error recovery are posted to the session queue and so run in call
 * order; lastFrame_ is used only on the frame queue. Settings are atomics read when needed, and
 * mutex_ guards the delegate and the cropper. During an interruption with a push mode set, a timer
 * chain on the session queue posts substitute frames to the frame queue, built from the size and
 * time of the last real frame.
 */
#include "sdk/capture/camera_capturer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "sdk/capture/frame_scaler.h"
#include "sdk/capture/video_buffer.h"

namespace capture {
namespace log = platform::log;

std::optional<CameraFormat> chooseFormat(const std::vector<CameraFormat>& formats, double width,
                                         double height) {
  // Format sizes are compared as landscape, so a request for 720 by 1280 is matched as 1280 by
  // 720. Then 1920x1080 is 640 + 360 = 1000 away and 640x480 is 640 + 240 = 880, so the smaller
  // format wins. A request of 0 by 0 picks the format with the smallest width plus height.
  int larger = int(std::max(width, height));
  int smaller = int(std::min(width, height));
  std::optional<CameraFormat> choice;
  int best = 0;
  for (const auto& format : formats) {
    int distance = std::abs(larger - format.width) + std::abs(smaller - format.height);
    bool nearer = !choice || distance < best;
    bool preferredTie = choice && distance == best && format.pixelFormat == kPixelFormatNV12;
    if (nearer || preferredTie) {
      choice = format;
      best = distance;
    }
  }
  return choice;
}

std::optional<CameraDevice> chooseDevice(const std::vector<CameraDevice>& devices,
                                         CameraPosition position) {
  if (devices.empty()) {
    log::write(log::Level::Warning, "[Capture] available device not found !");
    return std::nullopt;
  }
  CameraDevice choice = devices.front();
  for (const auto& device : devices)
    if (device.position == position) choice = device;
  log::logf(log::Level::Info, "[Capture] use device: %s", choice.id.c_str());
  return choice;
}

std::shared_ptr<CameraCapturer> CameraCapturer::create(std::shared_ptr<CameraBackend> backend) {
  // Refusing a null backend here lets the other methods use backend_ without a check. The capturer
  // must be owned by a shared_ptr, since its posted tasks call shared_from_this().
  if (!backend) return nullptr;
  return std::make_shared<CameraCapturer>(std::move(backend));
}

CameraCapturer::CameraCapturer(std::shared_ptr<CameraBackend> backend)
    : backend_(std::move(backend)),
      sessionQueue_(platform::DispatchQueue::create("captureSession")),
      frameQueue_(platform::DispatchQueue::create("captureFrames")) {}

void CameraCapturer::didCreateCaptureDelegate(std::weak_ptr<QueloVideoCapturerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  captureDelegate_ = std::move(delegate);
}

std::shared_ptr<QueloVideoCapturerDelegate> CameraCapturer::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captureDelegate_.lock();
}

// Read by the next startCapture(); a running camera keeps its format. The crop size, in contrast,
// applies from the next frame.
void CameraCapturer::setResolution(double width, double height) {
  width_ = width;
  height_ = height;
}

void CameraCapturer::setOutputCropSize(double width, double height) {
  cropWidth_ = width;
  cropHeight_ = height;
}

void CameraCapturer::startCapture() {
  auto position = cameraFace_ ? CameraPosition::Front : CameraPosition::Back;
  auto device = chooseDevice(backend_->devices(), position);
  // Without a device or a format nothing is posted, and willBeRunning_ keeps its value.
  if (!device) return;
  auto format = chooseFormat(device->formats, width_, height_);
  if (!format) return;
  int fps = fps_ >= 1 ? fps_.load() : int(format->maxFps);
  startCaptureWithDevice(*device, *format, fps);
}

void CameraCapturer::startCaptureWithDevice(CameraDevice device, CameraFormat format, int fps,
                                            std::function<void(std::optional<std::string>)> done) {
  // Set at once on the caller's thread, so that a switchCamera() right after a start knows a
  // camera is wanted. isRunning_ follows only when the backend has started.
  willBeRunning_ = true;
  sessionQueue_->async(
      [self = shared_from_this(), device = std::move(device), format, fps, done = std::move(done)] {
        log::logf(log::Level::Info, "[Capture] startCaptureWithDevice %s @ %d fps",
                  device.id.c_str(), fps);
        int maxFps = int(format.maxFps);
        int rate = fps;
        // A maximum of 0 counts as unknown and does not limit the rate. Fractions are cut off: 60
        // fps asked of a 29.97 fps format becomes 29.
        if (maxFps > 0 && rate > maxFps) {
          log::logf(log::Level::Info, "[Capture] fps %d exceed max range: %d", rate, maxFps);
          rate = maxFps;
        }
        self->formatMaxFps_ = maxFps;
        self->currentDevice_ = device;
        // The backend receives the capturer as a weak listener, so this argument does not keep the
        // capturer alive.
        auto error = self->backend_->start(device, format, rate, self->frameQueue_, self);
        if (error) {
          log::logf(log::Level::Error, "Failed to lock device %s. Error: %s", device.id.c_str(),
                    error->c_str());
          self->currentDevice_.reset();
          self->willBeRunning_ = false;
          if (done) done(error);
          return;
        }
        self->isRunning_ = true;
        if (done) done(std::nullopt);
      });
}

void CameraCapturer::stopCaptureWithCompletionHandler(std::function<void()> done) {
  willBeRunning_ = false;
  sessionQueue_->async([self = shared_from_this(), done = std::move(done)] {
    log::write(log::Level::Info, "Stop");
    self->currentDevice_.reset();
    self->backend_->stop();
    self->isRunning_ = false;
    if (done) done();
  });
}

void CameraCapturer::switchCamera() {
  // The choice changes even with no camera wanted, and the next startCapture() uses it. Otherwise
  // the stop is posted before the start, and the serial queue finishes the first before it begins
  // the second.
  cameraFace_ = !cameraFace_;
  if (!willBeRunning_) return;
  stopCapture();
  startCapture();
}

void CameraCapturer::setCameraPosition(bool front) {
  if (front != cameraFace_) switchCamera();
}

void CameraCapturer::onCameraFrame(std::shared_ptr<RtcVideoFrame> frame) {
  if (!frame || !frame->pixelBuffer) return;
  double cropW = cropWidth_, cropH = cropHeight_;
  if (cropW != 0 || cropH != 0) {
    std::shared_ptr<FrameCropper> cropper;
    {
      // The cropper is kept between frames and replaced when the size changes. The lock covers
      // only the lookup; the local reference keeps the cropper alive while crop() runs outside it.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!cropper_ || cropper_->width() != int(cropW) || cropper_->height() != int(cropH))
        cropper_ = std::make_shared<FrameCropper>(int(cropW), int(cropH));
      cropper = cropper_;
    }
    auto cropped = cropper->crop(*frame->pixelBuffer);
    if (!cropped) return;
    frame = RtcVideoFrame::frameWithPixelBuffer(std::move(cropped), frame->time);
  }
  deliver(std::move(frame));
}

void CameraCapturer::deliver(std::shared_ptr<RtcVideoFrame> frame) {
  frame->rotation = 0;
  // delegate() returns a strong reference and releases the mutex first, so the delegate lives
  // through both calls and may call back into the capturer without a deadlock.
  if (auto target = delegate()) {
    target->capturerDidUpdateRotation(0);
    target->capturerDidCaptureVideoFrame(frame);
  }
  // A copy of its own, since background frames move its time on.
  if (videoBgPushMode_ != kBgPushOff)
    lastFrame_ = std::make_shared<RtcVideoFrame>(*frame);
  else
    lastFrame_.reset();
}

void CameraCapturer::onCameraStarted() {
  log::write(log::Level::Info, "Capture session started.");
  // A session that has started earns a new recovery attempt. The flag changes on the session
  // queue, in order with the error handling that reads it.
  sessionQueue_->async([self = shared_from_this()] { self->hasRetriedOnFatalError_ = false; });
}

void CameraCapturer::onCameraInterrupted(int reason) {
  static const char* const kReasons[] = {
      "", "VideoDeviceNotAvailableInBackground", "AudioDeviceInUseByAnotherClient",
      "VideoDeviceInUseByAnotherClient", "VideoDeviceNotAvailableWithMultipleForegroundApps"};
  const char* text = reason >= 1 && reason <= 4 ? kReasons[reason] : "";
  log::logf(log::Level::Info, "Capture session interrupted: %s", text);
  if (videoBgPushMode_ == kBgPushOff) return;
  interrupted_ = true;
  // The new number stops timers left from an earlier interruption. Without it, an interruption
  // that ends and begins again within one interval would leave two chains pushing frames.
  uint64_t generation = ++interruptionGeneration_;
  BackgroundSchedule schedule{generation, backgroundInterval(), captureClockNs(), 1};
  sessionQueue_->async(
      [self = shared_from_this(), schedule] { self->scheduleBackgroundFrame(schedule); });
}

double CameraCapturer::backgroundInterval() const {
  // The requested rate comes first, then the maximum of the last format started, then 30.
  int rate = fps_ >= 1 ? fps_.load() : formatMaxFps_.load();
  if (rate < 1) rate = 30;
  return double(1.0f / float(rate));
}

// Runs on the session queue, frame k due k intervals after the interruption, until it ends.
// Unlike a loop that sleeps, it leaves the session queue free for starts and stops meanwhile.
void CameraCapturer::scheduleBackgroundFrame(BackgroundSchedule schedule) {
  // Due times count from the start of the interruption, not from the previous frame, so delays do
  // not add up. At 30 fps frame 3 is due after 100 ms; if 70.2 ms have passed, the 29.8 ms left
  // are rounded up to 30, so that the timer is not set too short. An overdue frame waits 0 ms.
  int64_t dueNs =
      schedule.startNs + int64_t(std::llround(double(schedule.index) * schedule.interval * 1e9));
  int64_t waitNs = std::max<int64_t>(0, dueNs - captureClockNs());
  auto delay = std::chrono::milliseconds((waitNs + 999'999) / 1'000'000);
  // The timer holds only a weak reference, so a waiting background frame does not keep a released
  // capturer alive.
  sessionQueue_->asyncAfter(delay, [weak = weak_from_this(), schedule] {
    auto self = weak.lock();
    if (!self || !self->interrupted_ || self->interruptionGeneration_ != schedule.generation)
      return;
    double interval = schedule.interval;
    self->frameQueue_->async([self, interval] { self->pushBackgroundFrame(interval); });
    BackgroundSchedule next = schedule;
    ++next.index;
    self->scheduleBackgroundFrame(next);
  });
}

void CameraCapturer::pushBackgroundFrame(double intervalSeconds) {
  // Checked again because the interruption may have ended while this task was queued. Black frames
  // also need a last frame, since it supplies their size and time.
  if (!interrupted_ || !lastFrame_ || !lastFrame_->pixelBuffer) return;
  const RtcPixelBuffer& last = *lastFrame_->pixelBuffer;
  // Each push gets a new buffer, because the delegate may still hold the previous one.
  auto buffer = makeNV12Buffer(last.width, last.height);
  if (!buffer) return;
  if (videoBgPushMode_ == kBgPushLastFrame) {
    if (!copyNV12(last, *buffer)) return;
  } else {
    fillBlackNV12(*buffer);
  }
  RtcMediaTime time = lastFrame_->time;
  int64_t stepNs = int64_t(std::llround(intervalSeconds * 1e9));
  // The last time is converted to nanoseconds and moved on by one interval, then stored for the
  // next push. For value 600 at timescale 600 and an interval of 0.125 s, the frames get
  // 1,125,000,000 and then 1,250,000,000. A timescale of 0 or less counts as time 0.
  int64_t lastNs = time.timescale > 0 ? int64_t(double(time.value) * 1e9 / time.timescale) : 0;
  time = {lastNs + stepNs, 1'000'000'000, 1, 0};
  lastFrame_->time = time;
  auto frame = RtcVideoFrame::frameWithPixelBuffer(std::move(buffer), time);
  frame->rotation = lastFrame_->rotation;
  if (auto target = delegate()) target->capturerDidCaptureVideoFrame(frame);
}

void CameraCapturer::onCameraInterruptionEnded() {
  log::write(log::Level::Info, "Capture session interruption ended.");
  if (videoBgPushMode_ != kBgPushOff) interrupted_ = false;
}

void CameraCapturer::onCameraRuntimeError(int code) {
  log::logf(log::Level::Error, "Capture session runtime error: %d", code);
  sessionQueue_->async([self = shared_from_this(), code] {
    // A media services reset restarts the camera each time it occurs, while other errors share a
    // single attempt until the camera reports a start.
    if (code == kMediaServicesWereReset)
      self->handleNonFatalError();
    else
      self->handleFatalError();
  });
}

void CameraCapturer::handleFatalError() {
  if (hasRetriedOnFatalError_) {
    log::write(log::Level::Error, "Previous fatal error recovery failed.");
    return;
  }
  log::write(log::Level::Info, "Attempting to recover from fatal capture error.");
  handleNonFatalError();
  hasRetriedOnFatalError_ = true;
}

void CameraCapturer::handleNonFatalError() {
  log::write(log::Level::Info, "Restarting capture session after error.");
  // After a stop isRunning_ is false, so a late error does not bring the camera back.
  if (isRunning_) backend_->restart();
}

}  // namespace capture
