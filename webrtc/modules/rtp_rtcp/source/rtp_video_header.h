/*
 * Describes a video frame to the RTP code, with codec-specific data in a variant. The H.263
 * depacketizer fills it from received packets, while RtpPacketizer::Create reads its H.265
 * alternative when sending.
 */
#pragma once

#include <cstdint>
#include <variant>

#include "webrtc/api/video/video_codec_type.h"
#include "webrtc/modules/video_coding/codecs/h264/include/h264_globals.h"
#include "webrtc/modules/video_coding/codecs/h265/include/h265_globals.h"

namespace webrtc {

enum class VideoFrameType : int32_t {
  kEmptyFrame = 0,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
};

// What the RTP layer knows of the frame a packet belongs to.
struct RTPVideoHeader {
  VideoFrameType frame_type = VideoFrameType::kEmptyFrame;
  // Width and height stay 0 when a packet does not tell the size, such as an H.263 continuation
  // packet.
  uint16_t width = 0;
  uint16_t height = 0;
  bool is_first_packet_in_frame = false;
  uint8_t simulcastIdx = 0;
  VideoCodecType codec = VideoCodecType::Generic;
  bool is_last_frame_in_picture = true;
  std::variant<std::monostate, RTPVideoHeaderH264, RTPVideoHeaderH265> video_type_header;
};

}  // namespace webrtc
