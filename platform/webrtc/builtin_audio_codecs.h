#pragma once

#include <memory>
#include <vector>

#include "platform/webrtc/audio_codec.h"
#include "webrtc/modules/audio_coding/codecs/aac/audio_decoder_aac.h"

namespace platform::rtc {

// The engine's audio coders by family: Opus, then AAC while its field trial enables it. A
// negotiated codec is offered to the families in that order.
class BuiltinAudioEncoderFactory : public AudioEncoderFactory {
 public:
  std::unique_ptr<AudioEncoder> create(const SdpCodec& codec) override;
  std::vector<webrtc::AudioCodecSpec> supportedEncoders() const;
};

class BuiltinAudioDecoderFactory : public AudioDecoderFactory {
 public:
  std::unique_ptr<AudioDecoder> create(const SdpCodec& codec) override;
  std::vector<webrtc::AudioCodecSpec> supportedDecoders() const;
};

}  // namespace platform::rtc
