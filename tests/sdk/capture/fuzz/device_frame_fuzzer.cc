// Feeds device buffers of every converted format, with the sizes and row lengths a driver
// might claim, through the conversion into pooled NV12 buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/capture/device_frame.h"

namespace {
constexpr uint32_t kFormats[] = {capture::kPixelFormatYUYV, capture::kPixelFormatNV12,
                                 capture::kPixelFormatMJPG};
constexpr size_t kHeader = 4;
}  // namespace

// Input: format selector, width - 1, height - 1, extra row bytes, then the device buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  capture::V4l2Negotiated format;
  format.fourcc = kFormats[data[0] % 3];
  format.width = 1 + data[1] % 128;
  format.height = 1 + data[2] % 128;
  int bytesPerPixel = format.fourcc == capture::kPixelFormatYUYV ? 2 : 1;
  format.bytesPerLine = format.width * bytesPerPixel + data[3] % 16 - 4;
  format.fps = 30;
  // A copy of exactly the claimed length, so any read past it is caught.
  std::vector<uint8_t> buffer(data + kHeader, data + size);
  auto pool = capture::VideoBufferPool::create(format.width, format.height);
  auto out = capture::convertToNV12(format, {buffer.data(), buffer.size(), 0}, *pool);
  if (out && !capture::isCompleteNV12(*out)) __builtin_trap();
  return 0;
}
