#pragma once

#include <array>
#include <cstdint>

#include "webrtc/api/video_codecs/video_codec.h"

namespace webrtc {

enum H265PacketizationTypes : int32_t {
  kH265SingleNalu = 0,
  kH265AP = 1,
  kH265FU = 2,
};

struct H265NaluInfo {
  uint8_t type;
  int32_t vps_id;
  int32_t sps_id;
  int32_t pps_id;
};

// The NAL units of one packet whose ids are kept; more are logged and not kept.
constexpr size_t kMaxH265NalusPerPacket = 10;

struct RTPVideoHeaderH265 {
  // The NAL unit type of a single NAL unit, the fragmented type of an FU, 48 for an AP.
  uint8_t nalu_type;
  H265PacketizationTypes packetization_type;
  std::array<H265NaluInfo, kMaxH265NalusPerPacket> nalus;
  uint64_t nalus_length;
  H265PacketizationMode packetization_mode;
};

struct CodecSpecificInfoH265 {
  H265PacketizationMode packetization_mode;
  bool idr_frame;
};

}  // namespace webrtc
