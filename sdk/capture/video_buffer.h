#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/model/rtc_video_frame.h"

namespace capture {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
inline constexpr uint32_t kPixelFormatNV12 = kRtcPixelFormatNV12;

// Bytes an NV12 image of this size takes: a luma plane, then one interleaved chroma plane of
// half height (rounded up), both with the width rounded up to even as stride.
size_t nv12Size(int width, int height);
// A freshly allocated NV12 buffer; none for a size that is not positive.
std::shared_ptr<RtcPixelBuffer> makeNV12Buffer(int width, int height);
// Whether the buffer is NV12 and its data holds the whole image its size and strides describe.
bool isCompleteNV12(const RtcPixelBuffer& buffer);
uint8_t* chromaPlane(RtcPixelBuffer& buffer);
const uint8_t* chromaPlane(const RtcPixelBuffer& buffer);

// Copies one NV12 image into another of the same size. Refuses (false) when either does not
// hold the whole image, so a short destination is never written past its end.
bool copyNV12(const RtcPixelBuffer& source, RtcPixelBuffer& destination);
// Luma 0 and chroma 128.
void fillBlackNV12(RtcPixelBuffer& buffer);

// NV12 buffers of one size, reused once every frame holding one has let it go. A buffer
// handed out is never written again until its last holder is gone, so frames still in use
// downstream keep their pixels.
class VideoBufferPool : public std::enable_shared_from_this<VideoBufferPool> {
 public:
  static std::shared_ptr<VideoBufferPool> create(int width, int height);
  VideoBufferPool(int width, int height) : width_(width), height_(height) {}
  int width() const { return width_; }
  int height() const { return height_; }
  std::shared_ptr<RtcPixelBuffer> acquire();
  size_t idleCount() const;

 private:
  void giveBack(RtcPixelBuffer* buffer);

  int width_;
  int height_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<RtcPixelBuffer>> idle_;
};

}  // namespace capture
