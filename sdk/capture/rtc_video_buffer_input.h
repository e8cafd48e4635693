#pragma once

#include <memory>

#include "sdk/model/rtc_video_frame.h"

class RTCVideoBufferOutput;

// Something that takes frames from the capture pipeline. `fromOutput` names the sender (not
// owned; may be none).
class RTCVideoBufferInput {
 public:
  virtual ~RTCVideoBufferInput() = default;
  virtual void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                               RTCVideoBufferOutput* fromOutput) = 0;
};
