#pragma once

#include <string>

#include "platform/webrtc/audio_codec.h"

namespace platform::rtc {

// What an Opus encoder is set up with. The defaults hold where a description says nothing.
struct OpusConfig {
  static constexpr int kSampleRateHz = 48000;
  static constexpr int kDefaultBitrateBps = 32000;
  static constexpr int kMinBitrateBps = 6000;
  static constexpr int kMaxBitrateBps = 510000;

  int channels = 1;
  int frameMs = 20;
  int bitrateBps = kDefaultBitrateBps;
  bool inbandFec = false;
  bool cbr = false;
  int complexity = 5;

  bool operator==(const OpusConfig&) const = default;
};

// The encoder settings asked for by an "a=fmtp" value of the remote description ("stereo",
// "maxaveragebitrate", "cbr", "useinbandfec", "minptime"); parameters it does not know, and
// values that are not numbers, are ignored.
OpusConfig opusConfigFromFmtp(const std::string& fmtp);

class OpusEncoderFactory : public AudioEncoderFactory {
 public:
  std::unique_ptr<AudioEncoder> create(const SdpCodec& codec) override;
  static std::unique_ptr<AudioEncoder> make(const OpusConfig& config);
};

class OpusDecoderFactory : public AudioDecoderFactory {
 public:
  std::unique_ptr<AudioDecoder> create(const SdpCodec& codec) override;
  static std::unique_ptr<AudioDecoder> make(int channels);
};

// Whether a codec name is Opus's, in any case.
bool isOpus(const std::string& codecName);

}  // namespace platform::rtc
