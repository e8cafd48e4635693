#pragma once

#include <memory>

#include "sdk/capture/camera_capturer.h"
#include "sdk/capture/capture_controller.h"

// Where the cameras of the session's camera capturers come from.
enum class RtcCameraSource {
  Synthetic,  // a drawn camera, for tests and the demo; the default
  Devices,    // the kernel's video devices
};

// The camera capturer the session makes when the application supplies none. Its cameras are
// those of the source chosen when it is made.
class RTCCameraVideoCapturer : public capture::CameraCapturer {
 public:
  RTCCameraVideoCapturer();
  explicit RTCCameraVideoCapturer(std::shared_ptr<capture::CameraBackend> backend)
      : CameraCapturer(std::move(backend)) {}

  // An application that wants its real cameras says so before it joins.
  static void setCameraSource(RtcCameraSource source);
  static RtcCameraSource cameraSource();
};

using RTCCaptureController = capture::CaptureController;

// Makes the session's camera capturers and capture controllers: RTCCameraVideoCapturer (with the
// chosen camera source) and RTCCaptureController.
class RTCCameraCaptureFactory : public RTCCaptureFactory {
 public:
  std::shared_ptr<QueloVideoCapturer> makeCameraCapturer(int64_t videoBgPushMode) override;
  std::shared_ptr<RTCCaptureControllerInterface> makeCaptureController(
      std::shared_ptr<QueloVideoCapturer> capturer,
      std::shared_ptr<RTCVideoSource> source) override;
};
