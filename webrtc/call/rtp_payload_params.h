#pragma once

#include "webrtc/api/video/encoded_image.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_video_header.h"
#include "webrtc/modules/video_coding/include/video_codec_interface.h"

namespace webrtc {

class RtpPayloadParams {
 public:
  // The RTP video header of an outgoing frame, which the packetizer factory reads.
  static RTPVideoHeader GetRtpVideoHeader(const EncodedImage& image,
                                          const CodecSpecificInfo* codecSpecificInfo);
};

}  // namespace webrtc
