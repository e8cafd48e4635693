#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/capture/camera_backend.h"

namespace capture {

// A camera that draws its frames: NV12 with a bar that moves by 8 pixels a frame and the
// frame's number (its low 32 bits) drawn as cells across the top rows, readable after lossy
// coding, at the rate asked on the installed clock.
// Tests and the demo script interruptions, runtime errors and refused starts.
class SyntheticCameraBackend : public CameraBackend,
                               public std::enable_shared_from_this<SyntheticCameraBackend> {
 public:
  // A front and a back camera, each with 640x480, 1280x720 and 1920x1080 at 30 fps.
  static std::vector<CameraDevice> defaultDevices();
  explicit SyntheticCameraBackend(std::vector<CameraDevice> devices = defaultDevices());

  std::vector<CameraDevice> devices() override;
  std::optional<std::string> start(const CameraDevice& device, const CameraFormat& format, int fps,
                                   std::shared_ptr<platform::DispatchQueue> frameQueue,
                                   std::weak_ptr<CameraBackendListener> listener) override;
  bool restart() override;
  void stop() override;

  // Script: the next start (or restart after an error) fails with this text.
  void failNextStart(std::string error);
  // Script: stops the frames and reports the interruption, or resumes them.
  void interrupt(int reason);
  void endInterruption();
  // Script: stops the frames and reports the error; a restart streams again.
  void raiseRuntimeError(int code);

  std::string startedDeviceId() const;
  int startedFps() const;

  // The number a synthetic frame carries; none for a buffer too small to hold one.
  static std::optional<uint64_t> frameCounter(const RtcPixelBuffer& buffer);

 private:
  struct Stream;
  void beginStream();
  void scheduleFrame(std::shared_ptr<Stream> stream);
  void emitFrame(const std::shared_ptr<Stream>& stream);
  std::shared_ptr<CameraBackendListener> listener() const;

  std::vector<CameraDevice> devices_;
  mutable std::mutex mutex_;
  std::optional<std::string> failNextStart_;
  CameraDevice device_;
  CameraFormat format_;
  int fps_ = 0;
  uint64_t nextCounter_ = 0;
  std::shared_ptr<platform::DispatchQueue> frameQueue_;
  std::weak_ptr<CameraBackendListener> listener_;
  std::shared_ptr<Stream> stream_;
  bool started_ = false;
};

}  // namespace capture
