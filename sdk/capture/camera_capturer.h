#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "sdk/capture/camera_backend.h"
#include "sdk/capture/video_capturer_delegate.h"
#include "sdk/model/rtc_video_frame.h"

namespace capture {

class FrameCropper;

// Chooses, among a device's formats, the one nearest the requested size (either orientation):
// the smallest |L - W| + |S - H|; among equally near ones the last NV12 one, else the first.
std::optional<CameraFormat> chooseFormat(const std::vector<CameraFormat>& formats, double width,
                                         double height);
// The last device at the position, else the first; none without devices.
std::optional<CameraDevice> chooseDevice(const std::vector<CameraDevice>& devices,
                                         CameraPosition position);

// The camera source: one backend camera, front or back, whose frames go to the capture
// delegate. Public calls only post work to the serial session queue; frames arrive on the
// frame queue. While the camera is interrupted it keeps the stream going with black frames or
// copies of the last one when a background push mode is set.
class CameraCapturer : public QueloVideoCapturer,
                       public QueloCameraController,
                       public CameraBackendListener,
                       public std::enable_shared_from_this<CameraCapturer> {
 public:
  enum BgPushMode : int64_t { kBgPushOff = 0, kBgPushBlack = 1, kBgPushLastFrame = 2 };
  static constexpr int kMediaServicesWereReset = -11819;

  static std::shared_ptr<CameraCapturer> create(std::shared_ptr<CameraBackend> backend);
  explicit CameraCapturer(std::shared_ptr<CameraBackend> backend);

  void didCreateCaptureDelegate(std::weak_ptr<QueloVideoCapturerDelegate> delegate) override;
  void startCapture() override;
  // `done` gets the error text of a refused start, or none, on the session queue.
  void startCaptureWithDevice(CameraDevice device, CameraFormat format, int fps,
                              std::function<void(std::optional<std::string>)> done = {});
  void stopCapture() override { stopCaptureWithCompletionHandler({}); }
  // `done` runs on the session queue once the camera has stopped.
  void stopCaptureWithCompletionHandler(std::function<void()> done);

  void switchCamera() override;
  void setCameraPosition(bool front);
  bool usingFrontCamera() const override { return cameraFace_; }

  int32_t fps() const override { return fps_; }
  void setFps(int32_t fps) override { fps_ = fps; }
  void setResolution(double width, double height) override;
  // 0 by 0 is no crop.
  void setOutputCropSize(double width, double height);
  void setVideoBgPushMode(int64_t mode) { videoBgPushMode_ = mode; }
  int64_t videoBgPushMode() const { return videoBgPushMode_; }
  double resolutionWidth() const { return width_; }
  double resolutionHeight() const { return height_; }

  bool isRunning() const { return isRunning_; }
  bool willBeRunning() const { return willBeRunning_; }
  bool interrupted() const { return interrupted_; }
  bool hasRetriedOnFatalError() const { return hasRetriedOnFatalError_; }
  const std::shared_ptr<platform::DispatchQueue>& frameQueue() const { return frameQueue_; }
  const std::shared_ptr<platform::DispatchQueue>& sessionQueue() const { return sessionQueue_; }

  void onCameraFrame(std::shared_ptr<RtcVideoFrame> frame) override;
  void onCameraStarted() override;
  void onCameraInterrupted(int reason) override;
  void onCameraInterruptionEnded() override;
  void onCameraRuntimeError(int code) override;

 private:
  void deliver(std::shared_ptr<RtcVideoFrame> frame);
  void handleNonFatalError();
  void handleFatalError();
  struct BackgroundSchedule {
    uint64_t generation;
    double interval;  // seconds
    int64_t startNs;
    int64_t index;
  };
  void scheduleBackgroundFrame(BackgroundSchedule schedule);
  void pushBackgroundFrame(double intervalSeconds);
  double backgroundInterval() const;
  std::shared_ptr<QueloVideoCapturerDelegate> delegate() const;

  std::shared_ptr<CameraBackend> backend_;
  std::shared_ptr<platform::DispatchQueue> sessionQueue_;
  std::shared_ptr<platform::DispatchQueue> frameQueue_;
  mutable std::mutex mutex_;
  std::weak_ptr<QueloVideoCapturerDelegate> captureDelegate_;
  std::optional<CameraDevice> currentDevice_;  // session queue
  std::atomic<int> formatMaxFps_{0};
  std::shared_ptr<RtcVideoFrame> lastFrame_;  // frame queue
  std::shared_ptr<FrameCropper> cropper_;     // guarded by mutex_
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> willBeRunning_{false};
  std::atomic<bool> cameraFace_{true};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> hasRetriedOnFatalError_{false};
  std::atomic<uint64_t> interruptionGeneration_{0};
  std::atomic<int> fps_{0};
  std::atomic<int64_t> videoBgPushMode_{kBgPushOff};
  std::atomic<double> width_{0}, height_{0};
  std::atomic<double> cropWidth_{0}, cropHeight_{0};
};

}  // namespace capture
