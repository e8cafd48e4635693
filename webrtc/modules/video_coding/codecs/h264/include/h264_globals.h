#pragma once

#include <cstdint>

namespace webrtc {

enum class H264PacketizationMode : int32_t {
  NonInterleaved = 0,
  SingleNalUnit = 1,
};

// The H.264 alternative of the RTP video header.
struct RTPVideoHeaderH264 {
  H264PacketizationMode packetization_mode;
};

}  // namespace webrtc
