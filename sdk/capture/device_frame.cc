#include "sdk/capture/device_frame.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

namespace capture {
namespace {
// Bytes a buffer of the format must hold; 0 for a format that is not usable. A compressed
// image has no fixed size: it needs at least one byte and is checked as it is decoded.
size_t requiredBytes(const V4l2Negotiated& format) {
  if (format.width <= 0 || format.height <= 0) return 0;
  if (format.fourcc == kPixelFormatMJPG) return 1;
  // The row length goes to the converters as an int; a negative one would walk backwards.
  if (format.bytesPerLine <= 0) return 0;
  size_t stride = size_t(format.bytesPerLine);
  size_t rows = size_t(format.height);
  if (format.fourcc == kPixelFormatYUYV) {
    if (stride < size_t(format.width) * 2) return 0;
  } else if (format.fourcc == kPixelFormatNV12) {
    if (stride < (size_t(format.width) + 1) / 2 * 2) return 0;
    rows += (size_t(format.height) + 1) / 2;
  } else {
    return 0;
  }
  size_t bytes = 0;
  return __builtin_mul_overflow(stride, rows, &bytes) ? 0 : bytes;
}
// A JPEG picture of exactly the negotiated size decoded into a pooled buffer of that size; a
// picture of another size would not fit what the pool hands out.
std::shared_ptr<RtcPixelBuffer> decodeMJPG(const V4l2Negotiated& format, const V4l2Buffer& buffer,
                                           VideoBufferPool& pool) {
  int width = 0, height = 0;
  if (libyuv::MJPGSize(buffer.data, buffer.bytesUsed, &width, &height) != 0) return nullptr;
  if (width != format.width || height != format.height) return nullptr;
  auto out = pool.acquire();
  if (!isCompleteNV12(*out)) return nullptr;
  int failed =
      libyuv::MJPGToNV12(buffer.data, buffer.bytesUsed, out->data.data(), out->strideY,
                         chromaPlane(*out), out->strideUV, width, height, out->width, out->height);
  return failed ? nullptr : out;
}

}  // namespace

bool convertsToNV12(uint32_t fourcc) {
  return fourcc == kPixelFormatYUYV || fourcc == kPixelFormatNV12 || fourcc == kPixelFormatMJPG;
}

bool isUsableDeviceFormat(const V4l2Negotiated& format) { return requiredBytes(format) != 0; }

std::shared_ptr<RtcPixelBuffer> convertToNV12(const V4l2Negotiated& format,
                                              const V4l2Buffer& buffer, VideoBufferPool& pool) {
  size_t need = requiredBytes(format);
  if (need == 0 || !buffer.data || buffer.bytesUsed < need) return nullptr;
  if (pool.width() != format.width || pool.height() != format.height) return nullptr;
  if (format.fourcc == kPixelFormatMJPG) return decodeMJPG(format, buffer, pool);
  auto out = pool.acquire();
  if (format.fourcc == kPixelFormatYUYV) {
    libyuv::YUY2ToNV12(buffer.data, format.bytesPerLine, out->data.data(), out->strideY,
                       chromaPlane(*out), out->strideUV, format.width, format.height);
  } else {
    const uint8_t* uv = buffer.data + size_t(format.bytesPerLine) * size_t(format.height);
    libyuv::NV12Copy(buffer.data, format.bytesPerLine, uv, format.bytesPerLine, out->data.data(),
                     out->strideY, chromaPlane(*out), out->strideUV, format.width, format.height);
  }
  return out;
}

}  // namespace capture
