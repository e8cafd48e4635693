/*
 * Cuts a rectangle out of an NV12 image and resizes it in a single libyuv pass into a buffer from
 * a pool of the target size. FrameScaler::scale passes the whole image as the rectangle, and
 * FrameCropper works out a smaller one. Input that does not fit gives a null result, which callers
 * must check.
 */
#include "sdk/capture/frame_scaler.h"

#include <libyuv/scale.h>

namespace capture {
namespace {
constexpr double kCropScale = 0.75;
constexpr int kCropX = 30, kCropY = 15;
}  // namespace

FrameScaler::FrameScaler(int width, int height)
    : width_(width), height_(height), pool_(VideoBufferPool::create(width, height)) {}

std::shared_ptr<RtcPixelBuffer> FrameScaler::scale(const RtcPixelBuffer& source) {
  return scaleRect(source, 0, 0, source.width, source.height);
}

std::shared_ptr<RtcPixelBuffer> FrameScaler::scaleRect(const RtcPixelBuffer& source, int x, int y,
                                                       int w, int h) {
  if (!pool_ || !isCompleteNV12(source)) return nullptr;
  // Clearing the lowest bit takes 41 to 40 and -1 to -2, so a negative position stays negative and
  // is refused below.
  x &= ~1;
  y &= ~1;
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > source.width || y + h > source.height)
    return nullptr;
  auto destination = pool_->acquire();
  if (!isCompleteNV12(*destination)) return nullptr;
  const uint8_t* srcY = source.data.data() + size_t(y) * size_t(source.strideY) + size_t(x);
  // U and V alternate, one pair for two pixels, so an even x is also the byte offset in the chroma
  // row, while rows are halved.
  const uint8_t* srcUV = chromaPlane(source) + size_t(y / 2) * size_t(source.strideUV) + size_t(x);
  int failed =
      libyuv::NV12Scale(srcY, source.strideY, srcUV, source.strideUV, w, h,
                        destination->data.data(), destination->strideY, chromaPlane(*destination),
                        destination->strideUV, width_, height_, libyuv::kFilterBilinear);
  if (failed) return nullptr;
  return destination;
}

std::shared_ptr<RtcPixelBuffer> FrameCropper::crop(const RtcPixelBuffer& source) {
  // A rectangle of the scaled image is the same rectangle of the source divided by the scale,
  // so one scaling pass makes the crop.
  int scaledHeight = int(source.height * kCropScale);
  // Turns the distance from the bottom into one from the top. For a 640x360 crop of 1280x720, the
  // scaled height is 540 and top is 165, which gives the source rectangle (40, 220) of 853x480.
  int top = scaledHeight - kCropY - height();
  if (top < 0) return nullptr;
  int x = int(kCropX / kCropScale);
  int y = int(top / kCropScale);
  int w = int(width() / kCropScale);
  int h = int(height() / kCropScale);
  return scaler_.scaleRect(source, x, y, w, h);
}

}  // namespace capture
