#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webrtc/api/video_codecs/video_codec.h"
#include "webrtc/api/video_codecs/video_encoder_config.h"

namespace webrtc {

// The encoder-specific settings of a send stream's negotiated codec: H.264 and H.265 get
// their defaults with frame dropping off for a screencast (unset counts as not one); every
// other codec gets none.
std::shared_ptr<EncoderSpecificSettings> ConfigureVideoEncoderSettings(
    std::string_view codecName, std::optional<bool> isScreencast);

// The codec record a receive stream hands to its decoder, for its payload name.
// `initialResolutionTrial` is the value of "WebRTC-Video-InitialDecoderResolution" ("w:W,h:H"):
// the record's size when it names both, else 320x180.
VideoCodec CreateDecoderVideoCodec(std::string_view payloadName,
                                   std::string_view initialResolutionTrial);

}  // namespace webrtc
