#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/webrtc/rtc_video_frame_buffer.h"

// A presentation time: value / timescale seconds.
struct RtcMediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  bool operator==(const RtcMediaTime&) const = default;
};

// A frame of the video pipeline. It keeps its pixel buffer alive for as long as it holds it.
struct RtcVideoFrame {
  std::shared_ptr<RtcPixelBuffer> pixelBuffer;
  RtcMediaTime time;
  uint64_t rotation = 0;  // degrees: 0, 90, 180 or 270

  // Null when there is no buffer.
  static std::shared_ptr<RtcVideoFrame> frameWithPixelBuffer(
      std::shared_ptr<RtcPixelBuffer> pixelBuffer, RtcMediaTime time);
  static std::shared_ptr<RtcVideoFrame> initWithPixelBuffer(
      std::shared_ptr<RtcPixelBuffer> pixelBuffer, RtcMediaTime time);
};
