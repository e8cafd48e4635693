#pragma once

#include <optional>

#include "webrtc/modules/rtp_rtcp/source/rtp_video_header.h"
#include "webrtc/rtc_base/copy_on_write_buffer.h"

namespace webrtc {

struct ParsedRtpPayload {
  RTPVideoHeader video_header;
  CopyOnWriteBuffer video_payload;
};

// Reads the media of one RTP payload.
class VideoRtpDepacketizer {
 public:
  virtual ~VideoRtpDepacketizer() = default;
  virtual std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) = 0;
};

}  // namespace webrtc
