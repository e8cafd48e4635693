/*
 * Decodes ADTS-framed AAC packets to 16-bit samples and answers the codec factories' questions
 * about AAC. An offered format goes through AacSdpToConfig, and the resulting config builds a
 * codec in MakeAudioDecoder or MakeAudioEncoder. Packets enter at decode, which has DecodeInternal
 * drop the ADTS header and pass the rest to the platform decoder held in decoder_. The field trial
 * gates the format check and the supported-codec lists, but not the Make functions, which build
 * from any config they get.
 */
#include "webrtc/modules/audio_coding/codecs/aac/audio_decoder_aac.h"

#include "platform/log/log.h"
#include "platform/webrtc/field_trial.h"
#include "webrtc/modules/audio_coding/codecs/aac/aac_platform_decoder.h"
#include "webrtc/rtc_base/ascii_case.h"

namespace webrtc {
namespace {
namespace log = platform::log;

constexpr size_t kAdtsHeaderSize = 7, kAdtsHeaderWithCrcSize = 9;

const SdpAudioFormat kAacFormat{kAacCodecName, kAacSampleRateHz, kAacChannels};
}  // namespace

bool AacCodecEnabled() { return field_trial::IsEnabled(kAacFieldTrial); }

// Rate and channel count must match exactly, while letter case in the name is ignored. With the
// trial on, "mp4a-adts" at 48000 Hz with 2 channels gives a config; at 44100 Hz it gives nullopt.
std::optional<AudioAacConfig> AacSdpToConfig(const SdpAudioFormat& format) {
  if (!AacCodecEnabled() || !EqualsIgnoringAsciiCase(format.name, kAacCodecName) ||
      format.clockrate_hz != kAacSampleRateHz || format.num_channels != kAacChannels)
    return std::nullopt;
  return AudioAacConfig{kAacChannels, kAacSampleRateHz};
}

// ---- decoder ----

AudioDecoderAac::AudioDecoderAac(int channels, int sampleRateHz)
    : channels_(channels), sampleRateHz_(sampleRateHz) {
  reset();
}

AudioDecoderAac::~AudioDecoderAac() = default;

std::optional<AudioAacConfig> AudioDecoderAac::SdpToConfig(const SdpAudioFormat& format) {
  return AacSdpToConfig(format);
}

void AudioDecoderAac::AppendSupportedDecoders(std::vector<AudioCodecSpec>* specs) {
  if (!AacCodecEnabled()) return;
  specs->push_back({kAacFormat, {kAacSampleRateHz, 1, 32000, 16000, 512000}});
}

std::unique_ptr<AudioDecoderAac> AudioDecoderAac::MakeAudioDecoder(const AudioAacConfig& config) {
  return std::make_unique<AudioDecoderAac>(config.num_channels, config.sample_rate_hz);
}

int AudioDecoderAac::PacketDuration(const uint8_t*, size_t) const { return kSamplesPerPacket; }

int AudioDecoderAac::DecodeInternal(const uint8_t* payload, size_t size,
                                    std::vector<int16_t>& pcm) {
  // The header length depends on the second byte, so two bytes must exist before it is read.
  if (size < 2) {
    log::write(log::Level::Error, "WebRtcAacIos_Decode encoded_bytes < 2");
    return -1;
  }
  // Bit 0 of the second byte is protection_absent: without it a CRC follows the header.
  const size_t headerSize = (payload[1] & 1) ? kAdtsHeaderSize : kAdtsHeaderWithCrcSize;
  if (size < headerSize) {
    log::write(log::Level::Error, "WebRtcAacIos_Decode encoded_bytes less header_length");
    return -1;
  }
  if (!decoder_) return -1;  // the decoder could not be set up
  // Output goes after the samples already in `pcm`. Room for a whole packet, 1024 × 2 = 2048
  // values in stereo, is made first because the decoder writes through a raw pointer.
  const size_t start = pcm.size();
  pcm.resize(start + size_t(kSamplesPerPacket) * size_t(channels_));
  const int frames = decoder_->decode(payload + headerSize, size - headerSize, pcm.data() + start);
  // Zero frames count as failure too. Cutting back to the old length keeps the unused room from
  // being played as samples.
  if (frames <= 0) {
    pcm.resize(start);
    return -1;
  }
  return frames * channels_;
}

// Turns the total over all channels into samples per channel, so 2048 in stereo becomes 1024.
// Failures come back as 0, not as DecodeInternal's -1.
int AudioDecoderAac::decode(const uint8_t* payload, size_t size, std::vector<int16_t>& pcm) {
  const int samples = DecodeInternal(payload, size, pcm);
  return samples > 0 ? samples / channels_ : 0;
}

int AudioDecoderAac::recover(const uint8_t*, size_t, int samples, std::vector<int16_t>& pcm) {
  return conceal(samples, pcm);
}

// `samples` counts one channel: 480 in stereo appends 960 zeros and returns 480. The decoder's
// state is not touched.
int AudioDecoderAac::conceal(int samples, std::vector<int16_t>& pcm) {
  if (samples <= 0) return 0;
  pcm.insert(pcm.end(), size_t(samples) * size_t(channels_), int16_t(0));
  return samples;
}

// Also serves as the constructor's set-up step. The old decoder is released before its successor
// is created, so this object never holds two at once.
void AudioDecoderAac::reset() {
  decoder_.reset();
  decoder_ = AacPlatformDecoder::create(sampleRateHz_, channels_);
}

// ---- encoder ----

std::optional<AudioAacConfig> AudioEncoderAac::SdpToConfig(const SdpAudioFormat& format) {
  return AacSdpToConfig(format);
}

void AudioEncoderAac::AppendSupportedEncoders(std::vector<AudioCodecSpec>* specs) {
  if (!AacCodecEnabled()) return;
  // The empty braces make a default AudioAacConfig, so the entry reports 48000 Hz and 2 channels.
  specs->push_back({kAacFormat, QueryAudioEncoder({})});
}

AudioCodecInfo AudioEncoderAac::QueryAudioEncoder(const AudioAacConfig& config) {
  return {config.sample_rate_hz, config.num_channels, 32000, 32000, 32000};
}

std::unique_ptr<AudioEncoderAac> AudioEncoderAac::MakeAudioEncoder(const AudioAacConfig& config) {
  return std::make_unique<AudioEncoderAac>(config.num_channels, config.sample_rate_hz);
}

}  // namespace webrtc
