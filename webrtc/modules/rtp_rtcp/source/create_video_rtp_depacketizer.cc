/*
 * Maps a codec type to a new depacketizer that the caller owns. Types without a case give a null
 * pointer, so the result must be checked before use.
 */
#include "webrtc/modules/rtp_rtcp/source/create_video_rtp_depacketizer.h"

#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"

namespace webrtc {

std::unique_ptr<VideoRtpDepacketizer> CreateVideoRtpDepacketizer(VideoCodecType codec) {
  switch (codec) {
    case VideoCodecType::H263:
      return std::make_unique<VideoRtpDepacketizerH263>();
    case VideoCodecType::H265:
      return std::make_unique<VideoRtpDepacketizerH265>();
    default:
      return nullptr;
  }
}

}  // namespace webrtc
