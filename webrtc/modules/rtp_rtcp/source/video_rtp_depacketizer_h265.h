#pragma once

#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer.h"

namespace webrtc {

// Reads single-NAL-unit packets, aggregation packets and fragmentation units; records the
// parameter-set ids of each packet's NAL units in its H.265 header.
class VideoRtpDepacketizerH265 : public VideoRtpDepacketizer {
 public:
  std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) override;
};

}  // namespace webrtc
