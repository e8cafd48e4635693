#pragma once

#include <memory>

#include "webrtc/api/video/video_codec_type.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer.h"

namespace webrtc {

// The depacketizer of a receive codec: H.263 and H.265 here; none for other types (the engine
// reads H.264 with its own, and has none for VP8, VP9 and AV1).
std::unique_ptr<VideoRtpDepacketizer> CreateVideoRtpDepacketizer(VideoCodecType codec);

}  // namespace webrtc
