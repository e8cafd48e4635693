#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"
#include "sdk/model/rtc_video_frame.h"

namespace capture {

// Nanoseconds of the installed monotonic clock: the time base of camera frames.
inline int64_t captureClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             platform::Clock::current()->monotonic().time_since_epoch())
      .count();
}

enum class CameraPosition { Back = 1, Front = 2 };

struct CameraFormat {
  int width = 0;
  int height = 0;
  uint32_t pixelFormat = 0;
  double maxFps = 0;  // the largest rate of the format's supported ranges
};

struct CameraDevice {
  std::string id;
  CameraPosition position = CameraPosition::Front;
  std::vector<CameraFormat> formats;
};

// What a running camera reports. Frames arrive on the frame queue given at start, the other
// events on whichever thread the backend raises them.
class CameraBackendListener {
 public:
  virtual ~CameraBackendListener() = default;
  virtual void onCameraFrame(std::shared_ptr<RtcVideoFrame> frame) = 0;
  virtual void onCameraStarted() = 0;
  virtual void onCameraInterrupted(int reason) = 0;
  virtual void onCameraInterruptionEnded() = 0;
  virtual void onCameraRuntimeError(int code) = 0;
};

// One source of camera frames (a device layer or a synthetic source). The capturer calls it
// from its serial session queue only.
class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  virtual std::vector<CameraDevice> devices() = 0;
  // Starts streaming NV12 frames of the format at `fps`; the error text on failure.
  virtual std::optional<std::string> start(const CameraDevice& device, const CameraFormat& format,
                                           int fps,
                                           std::shared_ptr<platform::DispatchQueue> frameQueue,
                                           std::weak_ptr<CameraBackendListener> listener) = 0;
  // Streams again with the last device and format after an error; false when none was started.
  virtual bool restart() = 0;
  virtual void stop() = 0;
};

}  // namespace capture
