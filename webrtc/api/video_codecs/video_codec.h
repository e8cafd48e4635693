#pragma once

#include <cstdint>

namespace webrtc {

enum class H265PacketizationMode : int32_t {
  NonInterleaved = 0,
  SingleNalUnit = 1,
};

// Same shape as the H.264 settings.
struct VideoCodecH263 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  uint8_t numberOfTemporalLayers;
};

// The parameter-set pointers do not own their bytes.
struct VideoCodecH265 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;  // frames
  const uint8_t* vpsData;
  uint64_t vpsLen;
  const uint8_t* spsData;
  uint64_t spsLen;
  const uint8_t* ppsData;
  uint64_t ppsLen;
};

// The VPS bytes are not compared, only their length: a re-sent VPS alone must not make the
// encoder be re-created.
bool operator==(const VideoCodecH265& a, const VideoCodecH265& b);
inline bool operator!=(const VideoCodecH265& a, const VideoCodecH265& b) { return !(a == b); }

VideoCodecH265 GetDefaultH265Settings();

}  // namespace webrtc
