/*
 * Allocates NV12 and BGRA pixel buffers, checks that a buffer's data covers the picture it
 * declares, and converts NV12 to BGRA through libyuv. The checks run before the conversion because
 * libyuv receives bare pointers and strides and cannot see how long the vectors are. No state is
 * kept between calls; pictures live in the buffers passed in or returned.
 */
#include "platform/webrtc/rtc_video_frame_buffer.h"

#include <libyuv/convert_argb.h>

#include <algorithm>

namespace {
// A chroma pair spans two pixels, so an odd width needs one more byte per row: 5 becomes 6, 6
// stays 6.
int evenUp(int value) { return (value + 1) & ~1; }

size_t bgraStride(const RtcPixelBuffer& buffer) {
  return buffer.strideY > 0 ? size_t(buffer.strideY) : size_t(buffer.width) * 4;
}

const uint8_t* chromaPlaneOf(const RtcPixelBuffer& buffer) {
  return buffer.data.data() + size_t(buffer.strideY) * size_t(buffer.height);
}
}  // namespace

std::shared_ptr<RtcPixelBuffer> RtcMakeNV12Buffer(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto buffer = std::make_shared<RtcPixelBuffer>(width, height);
  buffer->pixelFormat = kRtcPixelFormatNV12;
  buffer->strideY = buffer->strideUV = evenUp(width);
  const size_t luma = size_t(buffer->strideY) * size_t(height);
  // Everything starts as neutral chroma, then the luma part is overwritten. For 5 × 3 both strides
  // are 6: luma takes 18 bytes and chroma 2 rows of 6, 30 in all.
  buffer->data.assign(luma + size_t(buffer->strideUV) * size_t((height + 1) / 2), 128);
  std::fill(buffer->data.begin(), buffer->data.begin() + long(luma), 0);
  return buffer;
}

bool RtcIsCompleteNV12(const RtcPixelBuffer& buffer) {
  if (buffer.pixelFormat != kRtcPixelFormatNV12 || buffer.width <= 0 || buffer.height <= 0)
    return false;
  if (buffer.strideY < buffer.width || buffer.strideUV < evenUp(buffer.width)) return false;
  size_t need = size_t(buffer.strideY) * size_t(buffer.height) +
                size_t(buffer.strideUV) * size_t((buffer.height + 1) / 2);
  return buffer.data.size() >= need;
}

bool RtcHoldsBGRA(const RtcPixelBuffer& buffer, int32_t width, int32_t height) {
  if (buffer.pixelFormat != kRtcPixelFormatBGRA || width <= 0 || height <= 0) return false;
  if (buffer.width < width || buffer.height < height) return false;
  const size_t stride = bgraStride(buffer);
  if (stride < size_t(width) * 4) return false;
  // The last row needs only its pixels, not its padding: 2 × 2 at stride 16 needs 16 + 8 = 24
  // bytes.
  return buffer.data.size() >= stride * size_t(height - 1) + size_t(width) * 4;
}

std::shared_ptr<RtcPixelBuffer> RtcMakeBGRABuffer(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto buffer = std::make_shared<RtcPixelBuffer>(width, height);
  buffer->pixelFormat = kRtcPixelFormatBGRA;
  buffer->strideY = width * 4;
  buffer->data.assign(size_t(width) * size_t(height) * 4, 0);
  return buffer;
}

bool RTCCVPixelBuffer::NV12ToBGRA(const std::shared_ptr<RtcPixelBuffer>& source,
                                  const std::shared_ptr<RtcPixelBuffer>& destination) {
  if (!source || !destination) return false;
  if (source->pixelFormat != kRtcPixelFormatNV12) return true;
  if (!RtcIsCompleteNV12(*source)) return false;
  if (!RtcHoldsBGRA(*destination, source->width, source->height)) return false;
  // libyuv's "ARGB" is the word order: the bytes in memory are B, G, R, A.
  return libyuv::NV12ToARGB(source->data.data(), source->strideY, chromaPlaneOf(*source),
                            source->strideUV, destination->data.data(),
                            int(bgraStride(*destination)), source->width, source->height) == 0;
}

std::shared_ptr<RtcPixelBuffer> RtcBGRAImageOfNV12(const std::shared_ptr<RtcPixelBuffer>& source) {
  // The format has to be checked here: NV12ToBGRA reports true for other formats, and the still
  // zeroed image would be returned as a picture.
  if (!source || !RtcIsCompleteNV12(*source)) return nullptr;
  auto image = RtcMakeBGRABuffer(source->width, source->height);
  if (!RTCCVPixelBuffer::NV12ToBGRA(source, image)) return nullptr;
  return image;
}
