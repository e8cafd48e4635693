#pragma once

#include <memory>
#include <mutex>

#include "sdk/capture/video_buffer.h"

namespace capture {

// Scales NV12 images to one size into pooled buffers.
class FrameScaler {
 public:
  FrameScaler(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // The whole source scaled to this size; none for a source that is not a complete NV12 image.
  std::shared_ptr<RtcPixelBuffer> scale(const RtcPixelBuffer& source);
  // The source rectangle at (x, y) of w by h scaled to this size; none for a rectangle that
  // is not inside the source. Chroma is shared by 2x2 pixels, so x and y are taken down to
  // even.
  std::shared_ptr<RtcPixelBuffer> scaleRect(const RtcPixelBuffer& source, int x, int y, int w,
                                            int h);

 private:
  int width_;
  int height_;
  std::shared_ptr<VideoBufferPool> pool_;
};

// The camera's hardware crop: the image scaled by 0.75, then the crop size taken at (30, 15)
// counted from the lower left corner, as the device's own coordinates have it.
class FrameCropper {
 public:
  FrameCropper(int width, int height) : scaler_(width, height) {}
  int width() const { return scaler_.width(); }
  int height() const { return scaler_.height(); }
  std::shared_ptr<RtcPixelBuffer> crop(const RtcPixelBuffer& source);

 private:
  FrameScaler scaler_;
};

}  // namespace capture
