#pragma once

#include <cstdint>
#include <memory>

#include "platform/webrtc/rtc_media_stream_track.h"

// Capturers feed a local video source through a capture controller. An application may supply a
// capturer of its own for a media target; the session only takes it when it implements the
// interfaces the target needs. The camera capturer and the controller live in the capture
// layer (sdk/capture/rtc_camera_video_capturer.h), above the session, which reaches them through
// an RTCCaptureFactory that the session's owner installs.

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

// Connects one capturer to a local video source. The session makes one for each video capturer
// and hands it to its owner, which sets it up and starts it.
class RTCCaptureControllerInterface {
 public:
  virtual ~RTCCaptureControllerInterface() = default;
  virtual void startCapture() = 0;
  virtual void stopCapture() = 0;
  virtual const std::shared_ptr<QueloVideoCapturer>& capturer() const = 0;
  virtual std::shared_ptr<RTCVideoSource> outputDelegate() const = 0;
};

// What the session makes through the capture layer: the SDK's own camera, for the camera target
// of an application that brings none, and the controller around each video capturer.
class RTCCaptureFactory {
 public:
  virtual ~RTCCaptureFactory() = default;
  virtual std::shared_ptr<QueloVideoCapturer> makeCameraCapturer(int64_t videoBgPushMode) = 0;
  // Does not start capturing.
  virtual std::shared_ptr<RTCCaptureControllerInterface> makeCaptureController(
      std::shared_ptr<QueloVideoCapturer> capturer, std::shared_ptr<RTCVideoSource> source) = 0;
};
