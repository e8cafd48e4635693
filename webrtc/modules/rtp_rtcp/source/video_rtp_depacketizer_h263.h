#pragma once

#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer.h"

namespace webrtc {

// Strips the 2-byte payload header, restores the picture start code's zero bytes of a
// picture's first packet and reads its picture header for the size and the frame type.
class VideoRtpDepacketizerH263 : public VideoRtpDepacketizer {
 public:
  std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) override;
};

}  // namespace webrtc
