/*
 * Maps codec types to their SDP payload names and back, and turns a payload name into the number
 * the encoder histogram records. The histogram lookup goes through the name-to-type lookup, so it
 * shares that lookup's indifference to case and its fallback to Generic.
 */
#include "webrtc/api/video/video_codec_type.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "platform/log/log.h"

namespace webrtc {
namespace {

// Folds just A to Z, so the result does not depend on the locale: "h264" equals "H264".
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Matched in this order; "Generic" is not a name that maps back.
constexpr std::array<std::pair<const char*, VideoCodecType>, 7> kNamedTypes = {{
    {"VP8", VideoCodecType::VP8},
    {"VP9", VideoCodecType::VP9},
    {"AV1X", VideoCodecType::AV1},
    {"H264", VideoCodecType::H264},
    {"H263", VideoCodecType::H263},
    {"H265", VideoCodecType::H265},
    {"Multiplex", VideoCodecType::Multiplex},
}};

}  // namespace

const char* CodecTypeToPayloadString(VideoCodecType type) {
  switch (type) {
    case VideoCodecType::Generic:
      return "Generic";
    case VideoCodecType::VP8:
      return "VP8";
    case VideoCodecType::VP9:
      return "VP9";
    case VideoCodecType::AV1:
      return "AV1X";
    case VideoCodecType::H263:
      return "H263";
    case VideoCodecType::H264:
      return "H264";
    case VideoCodecType::H265:
      return "H265";
    case VideoCodecType::Multiplex:
      return "Multiplex";
  }
  // Reached when the value is none of the enumerators, for example after a cast from an arbitrary
  // integer.
  platform::log::logf(platform::log::Level::Error, "[RTC] unknown video codec type %d",
                      static_cast<int>(type));
  std::abort();
}

VideoCodecType PayloadStringToCodecType(std::string_view name) {
  for (const auto& [typeName, type] : kNamedTypes) {
    if (equalsIgnoringAsciiCase(name, typeName)) return type;
  }
  // "AV1" ends here as well, because the table knows that codec as "AV1X".
  return VideoCodecType::Generic;
}

int EncoderCodecTypeHistogramValue(std::string_view payloadName) {
  switch (PayloadStringToCodecType(payloadName)) {
    case VideoCodecType::VP8:
      return 1;
    case VideoCodecType::VP9:
      return 2;
    case VideoCodecType::H264:
      return 3;
    case VideoCodecType::H265:
      return 4;
    // AV1, H.263, Multiplex and names not in the table share the value 0.
    default:
      return 0;
  }
}

}  // namespace webrtc
