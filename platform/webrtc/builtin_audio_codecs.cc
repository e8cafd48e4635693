/*
 * Creates audio coders for a negotiated codec by trying Opus and then AAC, and lists the formats
 * that both families offer. The encoder and decoder factories work alike and keep nothing between
 * calls.
 */
#include "platform/webrtc/builtin_audio_codecs.h"

#include "platform/webrtc/opus_codec.h"

namespace platform::rtc {
namespace {
// Only the name, clock rate and channel count reach the AAC side; no other codec parameters are
// passed on.
webrtc::SdpAudioFormat formatOf(const SdpCodec& codec) {
  return {codec.name, codec.clockRate, codec.channels};
}

webrtc::AudioCodecSpec opusSpec() {
  // SDP always writes Opus with two channels (opus/48000/2), whatever is really sent; the 1 in the
  // second part is the codec info's own channel count.
  return {{"opus", OpusConfig::kSampleRateHz, 2},
          {OpusConfig::kSampleRateHz, 1, OpusConfig::kDefaultBitrateBps, OpusConfig::kMinBitrateBps,
           OpusConfig::kMaxBitrateBps}};
}
}  // namespace

std::unique_ptr<AudioEncoder> BuiltinAudioEncoderFactory::create(const SdpCodec& codec) {
  if (auto opus = OpusEncoderFactory().create(codec)) return opus;
  if (auto config = webrtc::AudioEncoderAac::SdpToConfig(formatOf(codec)))
    return webrtc::AudioEncoderAac::MakeAudioEncoder(*config);
  // Null tells the caller that neither family takes the codec.
  return nullptr;
}

std::vector<webrtc::AudioCodecSpec> BuiltinAudioEncoderFactory::supportedEncoders() const {
  std::vector<webrtc::AudioCodecSpec> specs{opusSpec()};
  webrtc::AudioEncoderAac::AppendSupportedEncoders(&specs);
  return specs;
}

std::unique_ptr<AudioDecoder> BuiltinAudioDecoderFactory::create(const SdpCodec& codec) {
  if (auto opus = OpusDecoderFactory().create(codec)) return opus;
  if (auto config = webrtc::AudioDecoderAac::SdpToConfig(formatOf(codec)))
    return webrtc::AudioDecoderAac::MakeAudioDecoder(*config);
  return nullptr;
}

std::vector<webrtc::AudioCodecSpec> BuiltinAudioDecoderFactory::supportedDecoders() const {
  std::vector<webrtc::AudioCodecSpec> specs{opusSpec()};
  webrtc::AudioDecoderAac::AppendSupportedDecoders(&specs);
  return specs;
}

}  // namespace platform::rtc
