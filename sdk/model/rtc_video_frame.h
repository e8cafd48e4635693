#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The image of a captured frame. The capture layer owns how pixels are stored; the frame
// pipeline only passes buffers on and reads their size.
struct RtcPixelBuffer {
  RtcPixelBuffer() = default;
  RtcPixelBuffer(int32_t width, int32_t height) : width(width), height(height) {}

  int32_t width = 0;
  int32_t height = 0;
  // Four-character code of the layout of `data`; 0 for a buffer that carries no pixels.
  uint32_t pixelFormat = 0;
  int32_t strideY = 0;
  int32_t strideUV = 0;
  std::vector<uint8_t> data;
};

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
