#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/webrtc/rtc_media_stream_track.h"

namespace video_test {

// A camera-like NV12 picture: a bar that moves with the frame number, and the number itself as
// 32 cells of 16x16 luma in the top rows (bright for 1, dark for 0), large enough to survive
// lossy coding.
constexpr int kCellSize = 16, kCounterBits = 32;
// The cell size that fits a picture's width (8 at CIF).
inline int cellSizeFor(int width) { return width >= kCounterBits * kCellSize ? kCellSize : 8; }

inline std::shared_ptr<RtcPixelBuffer> drawFrame(int width, int height, uint32_t counter) {
  const int cell = cellSizeFor(width);
  auto buffer = RtcMakeNV12Buffer(width, height);
  uint8_t* luma = buffer->data.data();
  std::memset(luma, 80, size_t(buffer->strideY) * size_t(height));
  const int barX = int((counter * 8) % uint32_t(width));
  for (int y = cell; y < height; ++y)
    for (int x = barX; x < std::min(width, barX + 24); ++x) luma[y * buffer->strideY + x] = 200;
  for (int bit = 0; bit < kCounterBits && (bit + 1) * cell <= width; ++bit) {
    const uint8_t value = (counter >> (kCounterBits - 1 - bit)) & 1 ? 235 : 16;
    for (int y = 0; y < cell && y < height; ++y)
      std::memset(luma + y * buffer->strideY + bit * cell, value, size_t(cell));
  }
  return buffer;
}

// The number drawn by drawFrame, read from the middle of each cell; none when the picture is
// too small to hold it.
inline std::optional<uint32_t> readCounter(const RtcPixelBuffer& buffer) {
  const int cell = cellSizeFor(buffer.width);
  if (!RtcIsCompleteNV12(buffer) || buffer.width < kCounterBits * cell || buffer.height < cell)
    return std::nullopt;
  uint32_t counter = 0;
  const int mid = cell / 2;
  for (int bit = 0; bit < kCounterBits; ++bit)
    counter = counter << 1 | (buffer.data[size_t(mid * buffer.strideY + bit * cell + mid)] > 128);
  return counter;
}

// The pixels of a frame; none when it carries none.
inline std::shared_ptr<RtcPixelBuffer> pixelsOf(const RTCVideoFrame& frame) {
  auto buffer = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
  return buffer ? buffer->pixelBuffer() : nullptr;
}

inline RTCVideoFrame frameOf(std::shared_ptr<RtcPixelBuffer> buffer, int index, int fps = 30) {
  RTCVideoFrame frame;
  frame.width = buffer->width;
  frame.height = buffer->height;
  frame.timeStampNs = int64_t(index) * 1'000'000'000 / fps;
  frame.timeStamp = uint32_t(index * 90000 / fps);
  frame.buffer = std::make_shared<RTCCVPixelBuffer>(std::move(buffer));
  return frame;
}

}  // namespace video_test
