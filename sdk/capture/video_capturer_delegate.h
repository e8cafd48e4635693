#pragma once

#include <cstdint>
#include <memory>

#include "platform/webrtc/rtc_video_capturer.h"
#include "sdk/model/rtc_video_frame.h"

// Receives what a video capturer produces, on the capturer's frame queue.
class QueloVideoCapturerDelegate {
 public:
  virtual ~QueloVideoCapturerDelegate() = default;
  virtual void capturerDidChangeOutputFormat(int width, int height, int fps) = 0;
  virtual void capturerDidUpdateRotation(uint64_t rotation) = 0;
  virtual void capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) = 0;
};

namespace capture {
using ::QueloVideoCapturerDelegate;
}  // namespace capture
