#pragma once

#include <mutex>
#include <utility>

#include "platform/webrtc/rtc_media_stream_track.h"

namespace interop {

// Counts the decoded pictures (frames with a whole NV12 picture, as the engine's decoders hand
// them out) that reach a renderer of the engine, and keeps the size of the last one. Frames
// without pixels are not counted.
class DecodedPictureRenderer : public RTCVideoRenderer {
 public:
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame& frame) override;
  int pictures();
  std::pair<int, int> size();

 private:
  std::mutex mutex_;
  int pictures_ = 0, width_ = 0, height_ = 0;
};

}  // namespace interop
