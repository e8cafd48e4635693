#pragma once

#include <cstdint>

#include "webrtc/api/video/video_codec_type.h"
#include "webrtc/modules/video_coding/codecs/h264/include/h264_globals.h"
#include "webrtc/modules/video_coding/codecs/h265/include/h265_globals.h"

namespace webrtc {

struct CodecSpecificInfoVP8 {
  int8_t keyIdx;
};

struct CodecSpecificInfoVP9 {
  bool first_frame_in_picture;
};

struct CodecSpecificInfoH264 {
  H264PacketizationMode packetization_mode;
  bool idr_frame;
};

// There is no H.263 member: the H.263 encoder fills the H.264 one.
union CodecSpecificInfoUnion {
  CodecSpecificInfoVP8 VP8;
  CodecSpecificInfoVP9 VP9;
  CodecSpecificInfoH264 H264;
  CodecSpecificInfoH265 H265;
};

// What an encoder tells of one encoded frame beside its bytes.
struct CodecSpecificInfo {
  VideoCodecType codecType = VideoCodecType::Generic;
  bool end_of_picture = true;
  CodecSpecificInfoUnion codecSpecific{};
};

}  // namespace webrtc
