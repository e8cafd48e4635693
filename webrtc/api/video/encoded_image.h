#pragma once

#include <cstdint>
#include <optional>

#include "webrtc/modules/rtp_rtcp/source/rtp_video_header.h"

namespace webrtc {

// What the RTP layer takes from an encoded frame besides its bytes.
struct EncodedImage {
  uint16_t _encodedWidth = 0;
  uint16_t _encodedHeight = 0;
  VideoFrameType _frameType = VideoFrameType::kVideoFrameDelta;
  std::optional<int> spatial_index;

  std::optional<int> SpatialIndex() const { return spatial_index; }
};

}  // namespace webrtc
