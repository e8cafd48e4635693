/*
 * Chooses where cameras come from and makes the session's camera capturers and capture
 * controllers. The choice is one process-wide atomic value, read as each default capturer is
 * constructed, so it has to be set before the capturer is made.
 */
#include "sdk/capture/rtc_camera_video_capturer.h"

#include <atomic>

#include "sdk/capture/synthetic_camera_backend.h"
#include "sdk/capture/v4l2_camera_backend.h"
#include "sdk/capture/v4l2_kernel_device.h"

namespace {
std::atomic<RtcCameraSource> chosenSource{RtcCameraSource::Synthetic};

std::shared_ptr<capture::CameraBackend> backendFor(RtcCameraSource source) {
  if (source == RtcCameraSource::Devices)
    return std::make_shared<capture::V4l2CameraBackend>(
        std::make_shared<capture::V4l2KernelDeviceLayer>());
  return std::make_shared<capture::SyntheticCameraBackend>();
}
}  // namespace

// The backend is fixed here; a later setCameraSource leaves existing capturers as they are.
RTCCameraVideoCapturer::RTCCameraVideoCapturer() : CameraCapturer(backendFor(chosenSource)) {}

void RTCCameraVideoCapturer::setCameraSource(RtcCameraSource source) { chosenSource = source; }

RtcCameraSource RTCCameraVideoCapturer::cameraSource() { return chosenSource; }

std::shared_ptr<QueloVideoCapturer> RTCCameraCaptureFactory::makeCameraCapturer(
    int64_t videoBgPushMode) {
  // The push mode is set before the capturer is handed out, so the session receives it already
  // configured.
  auto camera = std::make_shared<RTCCameraVideoCapturer>();
  camera->setVideoBgPushMode(videoBgPushMode);
  return camera;
}

std::shared_ptr<RTCCaptureControllerInterface> RTCCameraCaptureFactory::makeCaptureController(
    std::shared_ptr<QueloVideoCapturer> capturer, std::shared_ptr<RTCVideoSource> source) {
  return RTCCaptureController::initWithCapturer(std::move(capturer), std::move(source));
}
