/*
 * Filters and tallies the frames handed to renderFrame, under one mutex shared with the getters,
 * so a test can poll while frames arrive.
 */
#include "tests/interop/decoded_picture_renderer.h"

#include "platform/webrtc/rtc_video_frame_buffer.h"

namespace interop {

void DecodedPictureRenderer::renderFrame(const RTCVideoFrame& frame) {
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
  if (!pixels || !pixels->pixelBuffer() || !RtcIsCompleteNV12(*pixels->pixelBuffer())) return;
  // Count and size change under one lock, after the filter, so a skipped frame alters neither.
  std::lock_guard<std::mutex> lock(mutex_);
  ++pictures_;
  width_ = frame.width;
  height_ = frame.height;
}

int DecodedPictureRenderer::pictures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_;
}

std::pair<int, int> DecodedPictureRenderer::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {width_, height_};
}

}  // namespace interop
