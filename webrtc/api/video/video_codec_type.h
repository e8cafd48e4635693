#pragma once

#include <cstdint>
#include <string_view>

namespace webrtc {

// Codec records are zero-filled before use, so zero must stay the generic type.
enum class VideoCodecType : int32_t {
  Generic = 0,
  VP8 = 1,
  VP9 = 2,
  AV1 = 3,
  H263 = 4,
  H264 = 5,
  H265 = 6,
  Multiplex = 7,
};

// The SDP payload name of a codec type; a value outside the table aborts.
const char* CodecTypeToPayloadString(VideoCodecType type);

// The type whose payload name equals `name` without regard to ASCII case; Generic otherwise.
VideoCodecType PayloadStringToCodecType(std::string_view name);

// The value the encoder codec-type histogram records for a send stream's payload name.
int EncoderCodecTypeHistogramValue(std::string_view payloadName);

}  // namespace webrtc
