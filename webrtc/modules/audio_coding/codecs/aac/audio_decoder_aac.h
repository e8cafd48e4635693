#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/audio_codec.h"

namespace webrtc {

// The payload name of ADTS-framed AAC and its one configuration.
inline constexpr const char* kAacCodecName = "MP4A-ADTS";
inline constexpr int kAacSampleRateHz = 48000;
inline constexpr int kAacChannels = 2;
// The field trial that lets the factories offer and accept AAC (value beginning "Enabled").
inline constexpr const char* kAacFieldTrial = "QRTC.Aac.Codec";

// A codec as a description names it.
struct SdpAudioFormat {
  std::string name;
  int clockrate_hz = 0;
  int num_channels = 0;
  bool operator==(const SdpAudioFormat&) const = default;
};

struct AudioCodecInfo {
  int sample_rate_hz = 0;
  int num_channels = 0;
  int default_bitrate_bps = 0;
  int min_bitrate_bps = 0;
  int max_bitrate_bps = 0;
  bool operator==(const AudioCodecInfo&) const = default;
};

struct AudioCodecSpec {
  SdpAudioFormat format;
  AudioCodecInfo info;
  bool operator==(const AudioCodecSpec&) const = default;
};

struct AudioAacConfig {
  int num_channels = kAacChannels;
  int sample_rate_hz = kAacSampleRateHz;
  bool operator==(const AudioAacConfig&) const = default;
};

// Whether the factories offer and accept AAC now (the trial is read on every call).
bool AacCodecEnabled();
// The configuration of a format that names AAC at 48000 Hz in stereo, while AAC is enabled.
std::optional<AudioAacConfig> AacSdpToConfig(const SdpAudioFormat& format);

// Turns AAC packets with their ADTS header into 16-bit samples with FFmpeg's AAC decoder.
class AacPlatformDecoder;

// AAC as a receive codec: each ADTS packet decodes to 1024 samples per channel.
class AudioDecoderAac : public platform::rtc::AudioDecoder {
 public:
  static constexpr int kSamplesPerPacket = 1024;

  AudioDecoderAac(int channels, int sampleRateHz);
  ~AudioDecoderAac() override;

  // Decoder factory entries.
  static std::optional<AudioAacConfig> SdpToConfig(const SdpAudioFormat& format);
  static void AppendSupportedDecoders(std::vector<AudioCodecSpec>* specs);
  static std::unique_ptr<AudioDecoderAac> MakeAudioDecoder(const AudioAacConfig& config);

  int PacketDuration(const uint8_t* payload, size_t size) const;
  // Samples of all channels appended to `pcm` (2048 for a stereo packet), or -1 for a packet
  // that is malformed or does not decode; the decoder stays usable.
  int DecodeInternal(const uint8_t* payload, size_t size, std::vector<int16_t>& pcm);

  int sampleRateHz() const override { return sampleRateHz_; }
  int channels() const override { return channels_; }
  int decode(const uint8_t* payload, size_t size, std::vector<int16_t>& pcm) override;
  // AAC carries no redundancy and conceals nothing: a lost packet is silence.
  int recover(const uint8_t* next, size_t size, int samples, std::vector<int16_t>& pcm) override;
  int conceal(int samples, std::vector<int16_t>& pcm) override;
  void reset() override;

 private:
  int channels_;
  int sampleRateHz_;
  std::unique_ptr<AacPlatformDecoder> decoder_;
};

// The AAC encoder is a placeholder: AAC is received, never sent. It produces no packets.
class AudioEncoderAac : public platform::rtc::AudioEncoder {
 public:
  AudioEncoderAac(int channels, int sampleRateHz)
      : channels_(channels), sampleRateHz_(sampleRateHz) {}

  // Encoder factory entries.
  static std::optional<AudioAacConfig> SdpToConfig(const SdpAudioFormat& format);
  static void AppendSupportedEncoders(std::vector<AudioCodecSpec>* specs);
  static AudioCodecInfo QueryAudioEncoder(const AudioAacConfig& config);
  static std::unique_ptr<AudioEncoderAac> MakeAudioEncoder(const AudioAacConfig& config);

  int sampleRateHz() const override { return sampleRateHz_; }
  int channels() const override { return channels_; }
  // The engine asks every 10 ms and gets nothing.
  int frameMs() const override { return 10; }
  int bitrateBps() const override { return 0; }
  void setBitrateBps(int) override {}
  void setPacketLoss(float) override {}
  bool encode(const std::vector<int16_t>&, std::vector<uint8_t>& payload) override {
    payload.clear();
    return false;
  }

 private:
  int channels_;
  int sampleRateHz_;
};

}  // namespace webrtc
