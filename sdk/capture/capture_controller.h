#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "sdk/capture/camera_capturer.h"
#include "sdk/capture/frame_scaler.h"

namespace capture {

// Sits between one capturer and the engine's video source: limits the frame rate the
// capturer reported, scales frames to the size it asked for, stamps them in nanoseconds and
// hands them on. Frames pass synchronously on the capturer's frame thread.
class CaptureController : public QueloVideoCapturerDelegate,
                          public std::enable_shared_from_this<CaptureController> {
 public:
  static std::shared_ptr<CaptureController> initWithCapturer(
      std::shared_ptr<CameraCapturer> capturer, std::shared_ptr<RTCVideoSource> outputDelegate);
  CaptureController(std::shared_ptr<CameraCapturer> capturer,
                    std::shared_ptr<RTCVideoSource> outputDelegate);

  void startCapture();
  void stopCapture();
  const std::shared_ptr<CameraCapturer>& capturer() const { return capturer_; }

  void capturerDidChangeOutputFormat(int width, int height, int fps) override;
  void capturerDidUpdateRotation(uint64_t rotation) override { rotation_ = rotation; }
  void capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) override;

  int outputWidth() const { return outputWidth_; }
  int outputHeight() const { return outputHeight_; }
  int fps() const { return fps_; }
  double frameInterval() const { return frameInterval_; }
  // The last buffer handed to the video source (after any scaling).
  std::shared_ptr<RtcPixelBuffer> lastDeliveredBuffer() const;

 private:
  bool passesRateLimit(const RtcMediaTime& time);
  std::shared_ptr<RtcPixelBuffer> fitToOutputSize(std::shared_ptr<RtcPixelBuffer> buffer);

  std::shared_ptr<CameraCapturer> capturer_;
  std::weak_ptr<RTCVideoSource> outputDelegate_;
  std::atomic<int> outputWidth_{0}, outputHeight_{0}, fps_{0};
  std::atomic<double> frameInterval_{0};
  std::atomic<uint64_t> rotation_{0};
  mutable std::mutex mutex_;
  std::optional<double> previousEnqueueSeconds_;
  std::shared_ptr<FrameScaler> scaler_;
  std::shared_ptr<RtcPixelBuffer> lastDelivered_;
};

}  // namespace capture
