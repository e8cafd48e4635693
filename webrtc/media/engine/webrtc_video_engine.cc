/*
 * Picks codec settings by payload name for both directions of a video stream. The send side
 * returns a shared settings object for H.264 and H.265 and null for other names. The receive side
 * fills a codec record with its type, the defaults of those two codecs, a starting size that a
 * field-trial text can replace, and fixed bitrates.
 */
#include "webrtc/media/engine/webrtc_video_engine.h"

#include <charconv>

namespace webrtc {
namespace {

// Whether `name` is the codec's payload name, without regard to ASCII case.
bool names(std::string_view name, VideoCodecType type) {
  return PayloadStringToCodecType(name) == type;
}

// The value of `key` in a "k1:v1,k2:v2" field-trial text, when it is a whole number that fits
// a picture dimension.
std::optional<uint16_t> trialDimension(std::string_view trial, std::string_view key) {
  while (!trial.empty()) {
    const size_t comma = trial.find(',');
    const std::string_view item = trial.substr(0, comma);
    // The last item has no comma and must empty the text here: npos + 1 wraps to 0, so substr
    // would return the same text and the loop would not end.
    trial = comma == std::string_view::npos ? std::string_view() : trial.substr(comma + 1);
    const size_t colon = item.find(':');
    // Items without a colon or with another key are skipped. The first item with the key decides,
    // even if its value is unreadable and a later one is not.
    if (colon == std::string_view::npos || item.substr(0, colon) != key) continue;
    const std::string_view text = item.substr(colon + 1);
    uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole value must be consumed, so "320x" gives none, as do an empty value and 70000,
    // which does not fit 16 bits.
    if (error == std::errc() && end == text.data() + text.size()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<EncoderSpecificSettings> ConfigureVideoEncoderSettings(
    std::string_view codecName, std::optional<bool> isScreencast) {
  const bool frameDropping = !isScreencast.value_or(false);
  if (names(codecName, VideoCodecType::H264)) {
    VideoCodecH264 settings = GetDefaultH264Settings();
    settings.frameDroppingOn = frameDropping;
    return std::make_shared<H264EncoderSpecificSettings>(settings);
  }
  if (names(codecName, VideoCodecType::H265)) {
    VideoCodecH265 settings = GetDefaultH265Settings();
    settings.frameDroppingOn = frameDropping;
    return std::make_shared<H265EncoderSpecificSettings>(settings);
  }
  return nullptr;
}

VideoCodec CreateDecoderVideoCodec(std::string_view payloadName,
                                   std::string_view initialResolutionTrial) {
  VideoCodec codec;
  codec.codecType = PayloadStringToCodecType(payloadName);
  switch (codec.codecType) {
    case VideoCodecType::Multiplex:
      // The inner call has already set size and bitrates, so only the type has to be put back
      // before returning.
      codec = CreateDecoderVideoCodec("VP9", initialResolutionTrial);
      codec.codecType = VideoCodecType::Multiplex;
      return codec;
    case VideoCodecType::H265:
      *codec.H265() = GetDefaultH265Settings();
      break;
    case VideoCodecType::H264:
      *codec.H264() = GetDefaultH264Settings();
      break;
    default:
      break;
  }
  const auto width = trialDimension(initialResolutionTrial, "w");
  const auto height = trialDimension(initialResolutionTrial, "h");
  // Both dimensions are needed, so "w:640" alone still gives 320x180 and never a mix of trial and
  // default.
  codec.width = width && height ? *width : 320;
  codec.height = width && height ? *height : 180;
  codec.startBitrate = codec.minBitrate = codec.maxBitrate = 300;
  return codec;
}

}  // namespace webrtc
