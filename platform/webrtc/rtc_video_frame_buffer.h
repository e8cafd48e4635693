#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Four-character pixel-format codes, first character in the lowest byte.
constexpr uint32_t RtcFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
// Full-range bi-planar 4:2:0: the format of captured and decoded frames.
inline constexpr uint32_t kRtcPixelFormatNV12 = RtcFourCC('N', 'V', '1', '2');
// Video-range bi-planar 4:2:0, which the BGRA conversion leaves alone.
inline constexpr uint32_t kRtcPixelFormatNV12VideoRange = RtcFourCC('4', '2', '0', 'v');
// One plane of 32-bit pixels, bytes B, G, R, A in memory.
inline constexpr uint32_t kRtcPixelFormatBGRA = RtcFourCC('B', 'G', 'R', 'A');

// The image of a frame. For NV12 `data` holds the luma plane (strideY bytes per row), then
// the interleaved chroma plane (strideUV bytes per row, half the rows rounded up); for BGRA one
// plane of strideY bytes per row.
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

// Whether the buffer is NV12 and its data holds the whole image its size and strides describe.
bool RtcIsCompleteNV12(const RtcPixelBuffer& buffer);
// Whether the buffer is BGRA and its data holds `width` × `height` pixels at its stride (rows
// of width × 4 bytes when the stride is 0).
bool RtcHoldsBGRA(const RtcPixelBuffer& buffer, int32_t width, int32_t height);

// An NV12 buffer of that size with the width rounded up to even as both strides, luma 0 and
// chroma 128 (black); none for a size that is not positive.
std::shared_ptr<RtcPixelBuffer> RtcMakeNV12Buffer(int32_t width, int32_t height);
// Where the interleaved chroma plane of an NV12 buffer begins.
inline uint8_t* RtcChromaPlane(RtcPixelBuffer& buffer) {
  return buffer.data.data() + size_t(buffer.strideY) * size_t(buffer.height);
}
inline const uint8_t* RtcChromaPlane(const RtcPixelBuffer& buffer) {
  return buffer.data.data() + size_t(buffer.strideY) * size_t(buffer.height);
}

// A BGRA buffer of that size with rows of width × 4 bytes, all bytes 0; none for a size that
// is not positive.
std::shared_ptr<RtcPixelBuffer> RtcMakeBGRABuffer(int32_t width, int32_t height);

// The pixels of a video frame as the engine hands them to renderers.
class RTCVideoFrameBuffer {
 public:
  virtual ~RTCVideoFrameBuffer() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// A frame buffer backed by a pixel buffer (NV12 for captured and decoded video).
class RTCCVPixelBuffer : public RTCVideoFrameBuffer {
 public:
  explicit RTCCVPixelBuffer(std::shared_ptr<RtcPixelBuffer> pixelBuffer)
      : pixelBuffer_(std::move(pixelBuffer)) {}
  const std::shared_ptr<RtcPixelBuffer>& pixelBuffer() const { return pixelBuffer_; }
  int width() const override { return pixelBuffer_ ? pixelBuffer_->width : 0; }
  int height() const override { return pixelBuffer_ ? pixelBuffer_->height : 0; }

  // Converts a full-range NV12 source into a BGRA destination. False for a missing buffer, an
  // incomplete source or a destination too small for the source's picture (nothing is
  // written then); a source in another pixel format is left unconverted and reported as true.
  static bool NV12ToBGRA(const std::shared_ptr<RtcPixelBuffer>& source,
                         const std::shared_ptr<RtcPixelBuffer>& destination);

 private:
  std::shared_ptr<RtcPixelBuffer> pixelBuffer_;
};

// A BGRA picture of an NV12 buffer; none when the buffer is not a complete NV12 image.
std::shared_ptr<RtcPixelBuffer> RtcBGRAImageOfNV12(const std::shared_ptr<RtcPixelBuffer>& source);
