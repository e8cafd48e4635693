#pragma once

#include <cstdint>
#include <memory>

#include "platform/webrtc/rtc_media_stream_track.h"

// Capturers feed a local video source. In this engine the video source makes its own synthetic
// frames, so a capturer only carries what the session asks of it (frame rate, size, camera
// face). An application may supply a capturer of its own for a media target; the session only
// takes it when it implements the interfaces the target needs.

// Anything that captures media for a local target.
class QueloMediaCapturer {
 public:
  virtual ~QueloMediaCapturer() = default;
};

// Receives a video capturer's frames, size and rate changes and rotation (defined with the
// frame types of the capture layer).
class QueloVideoCapturerDelegate;

// A capturer of video frames that can be told the frame rate and size to capture. The capture
// controller around it hands itself over as the delegate, then starts and stops it; a
// capturer that does not take part in that keeps the defaults.
class QueloVideoCapturer : public QueloMediaCapturer {
 public:
  virtual void setFps(int32_t fps) = 0;
  virtual void setResolution(double width, double height) = 0;
  virtual int32_t fps() const { return 0; }
  virtual void didCreateCaptureDelegate(std::weak_ptr<QueloVideoCapturerDelegate> delegate) {
    (void)delegate;
  }
  virtual void startCapture() {}
  virtual void stopCapture() {}
};

// A capturer with a front and a back camera.
class QueloCameraController {
 public:
  virtual ~QueloCameraController() = default;
  virtual void switchCamera() = 0;
  virtual bool usingFrontCamera() const = 0;
  // Where to focus, in the sensor's unit square; a camera without focus control ignores it.
  virtual void setCameraFocusPoint(double x, double y) { (void)x, (void)y; }
};

// The camera capturer used when the application supplies none. Not thread-safe: the session
// configures it on one thread before handing it on.
class RTCCameraVideoCapturer : public QueloVideoCapturer, public QueloCameraController {
 public:
  int64_t videoBgPushMode() const { return videoBgPushMode_; }
  void setVideoBgPushMode(int64_t mode) { videoBgPushMode_ = mode; }
  int32_t fps() const { return fps_; }
  void setFps(int32_t fps) override { fps_ = fps; }
  double resolutionWidth() const { return width_; }
  double resolutionHeight() const { return height_; }
  void setResolution(double width, double height) override {
    width_ = width;
    height_ = height;
  }
  // No camera runs before capture starts, so switching only flips the face.
  void switchCamera() override { cameraFace_ = !cameraFace_; }
  bool usingFrontCamera() const override { return cameraFace_; }

 private:
  int64_t videoBgPushMode_ = 0;
  int32_t fps_ = 0;
  double width_ = 0;
  double height_ = 0;
  bool cameraFace_ = true;
};

// Connects one capturer to the video source its frames go to (none for a preview capturer made
// before any track exists). Creating it does not start capturing.
class RTCCaptureController {
 public:
  static std::shared_ptr<RTCCaptureController> initWithCapturer(
      std::shared_ptr<QueloVideoCapturer> capturer,
      std::shared_ptr<RTCVideoSource> outputDelegate) {
    return std::make_shared<RTCCaptureController>(std::move(capturer), std::move(outputDelegate));
  }
  RTCCaptureController(std::shared_ptr<QueloVideoCapturer> capturer,
                       std::shared_ptr<RTCVideoSource> outputDelegate)
      : capturer_(std::move(capturer)), outputDelegate_(std::move(outputDelegate)) {}

  const std::shared_ptr<QueloVideoCapturer>& capturer() const { return capturer_; }
  const std::shared_ptr<RTCVideoSource>& outputDelegate() const { return outputDelegate_; }

 private:
  std::shared_ptr<QueloVideoCapturer> capturer_;
  std::shared_ptr<RTCVideoSource> outputDelegate_;
};
