/*
 * Wraps libopus behind the encoder and decoder interfaces and derives their settings from SDP. A
 * factory checks the codec's name and clock rate, parses the fmtp text into an OpusConfig and
 * builds the wrapper, returning null when libopus refuses. Encoding takes exactly one frame and
 * replaces the payload, while the decoding calls append to the caller's samples and return the
 * count per channel.
 */
#include "platform/webrtc/opus_codec.h"

#include <opus.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "platform/log/log.h"
#include "platform/webrtc/field_trial.h"

namespace platform::rtc {
namespace {

// Longest frame a packet can carry: 120 ms at 48 kHz.
constexpr int kMaxFrameSamples = 5760;
// Opus packets above this cannot come from a 20 ms frame at any bitrate we set.
constexpr size_t kMaxPayload = 1500;

// The casts matter: std::isspace is undefined for a negative char, which a non-ASCII byte can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text must be a number that fits an int: "20" gives 20, while "20ms", "+20", an empty
// text and an overflowing value give nothing.
std::optional<int> number(std::string_view s) {
  int value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Unknown keys are ignored, and keys match by exact case. A repeated key overrides the earlier
// one, except minptime, which keeps the longest frame asked for.
void apply(OpusConfig& config, std::string_view key, int value) {
  if (key == "stereo") {
    // Any value other than 1 means off for the flags, and mono here.
    config.channels = value == 1 ? 2 : 1;
  } else if (key == "maxaveragebitrate") {
    config.bitrateBps = std::clamp(value, OpusConfig::kMinBitrateBps, OpusConfig::kMaxBitrateBps);
  } else if (key == "cbr") {
    config.cbr = value == 1;
  } else if (key == "useinbandfec") {
    config.inbandFec = value == 1;
  } else if (key == "minptime") {
    // Frames stay at 20 ms unless the receiver wants longer packets.
    for (int ms : {20, 40, 60})
      if (ms >= value) {
        // The smallest listed length that satisfies the request wins: 10 picks 20, 30 picks 40.
        // Above 60 nothing matches and frameMs stays as it was. The max keeps a request from
        // shortening frames already set longer.
        config.frameMs = std::max(config.frameMs, ms);
        break;
      }
  }
}

class OpusEncoderImpl : public AudioEncoder {
 public:
  // On failure encoder_ stays null and the object must not be used; the other methods do not
  // check, so make() tests valid() before handing it out.
  explicit OpusEncoderImpl(const OpusConfig& config) : config_(config) {
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(OpusConfig::kSampleRateHz, config.channels,
                                   OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) encoder_ = nullptr;
    if (!encoder_) return;
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(config.bitrateBps));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(config.cbr ? 0 : 1));
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(config.inbandFec ? 1 : 0));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(config.complexity));
  }
  ~OpusEncoderImpl() override {
    if (encoder_) opus_encoder_destroy(encoder_);
  }
  OpusEncoderImpl(const OpusEncoderImpl&) = delete;
  OpusEncoderImpl& operator=(const OpusEncoderImpl&) = delete;

  bool valid() const { return encoder_ != nullptr; }
  int sampleRateHz() const override { return OpusConfig::kSampleRateHz; }
  int channels() const override { return config_.channels; }
  int frameMs() const override { return config_.frameMs; }
  int bitrateBps() const override { return config_.bitrateBps; }

  void setBitrateBps(int bps) override {
    // Clamped before the comparison, so repeated requests beyond a limit do not reach libopus
    // again, and bitrateBps() reports the rate really in force.
    bps = std::clamp(bps, OpusConfig::kMinBitrateBps, OpusConfig::kMaxBitrateBps);
    if (bps == config_.bitrateBps) return;
    config_.bitrateBps = bps;
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bps));
  }

  void setPacketLoss(float fraction) override {
    // Rounds to the nearest percent: 0.126 gives 12.6 + 0.5 = 13.1, so 13. Small changes that
    // round to the same percent are skipped.
    int percent = std::clamp(int(fraction * 100.0f + 0.5f), 0, 100);
    if (percent == lossPercent_) return;
    lossPercent_ = percent;
    opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(percent));
  }

  bool encode(const std::vector<int16_t>& pcm, std::vector<uint8_t>& payload) override {
    const int samples = frameSamples();
    // frameSamples() counts one channel, so a stereo frame of 960 samples needs 1920 values. A
    // partial or longer buffer is refused, not padded or split.
    if (pcm.size() != size_t(samples * config_.channels)) return false;
    // Gives libopus room to write into; the payload is cut to the real length afterwards, or
    // emptied on failure so no stale bytes remain.
    payload.resize(kMaxPayload);
    opus_int32 n =
        opus_encode(encoder_, pcm.data(), samples, payload.data(), opus_int32(payload.size()));
    if (n <= 0) {
      payload.clear();
      return false;
    }
    payload.resize(size_t(n));
    return true;
  }

 private:
  OpusConfig config_;
  OpusEncoder* encoder_ = nullptr;
  int lossPercent_ = 0;
};

class OpusDecoderImpl : public AudioDecoder {
 public:
  explicit OpusDecoderImpl(int channels) : channels_(channels) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(OpusConfig::kSampleRateHz, channels, &error);
    if (error != OPUS_OK) decoder_ = nullptr;
  }
  ~OpusDecoderImpl() override {
    if (decoder_) opus_decoder_destroy(decoder_);
  }
  OpusDecoderImpl(const OpusDecoderImpl&) = delete;
  OpusDecoderImpl& operator=(const OpusDecoderImpl&) = delete;

  bool valid() const { return decoder_ != nullptr; }
  int sampleRateHz() const override { return OpusConfig::kSampleRateHz; }
  int channels() const override { return channels_; }

  // A packet's duration is not known beforehand, so room for the longest possible frame is
  // offered.
  int decode(const uint8_t* payload, size_t size, std::vector<int16_t>& pcm) override {
    if (!payload || size == 0 || size > kMaxPayload) return 0;
    return run(payload, size, kMaxFrameSamples, 0, pcm);
  }

  // Rebuilds a lost frame from the redundancy that the following packet carries, so samples is the
  // length of the lost frame, not of next. The packet itself still has to go through decode() for
  // its own audio.
  int recover(const uint8_t* next, size_t size, int samples, std::vector<int16_t>& pcm) override {
    if (!next || size == 0 || size > kMaxPayload) return conceal(samples, pcm);
    // Redundancy comes in whole 2.5 ms units; anything else is an extrapolation.
    int n = run(next, size, std::clamp(samples, 0, kMaxFrameSamples), 1, pcm);
    return n > 0 ? n : conceal(samples, pcm);
  }

  // A null packet tells libopus to extrapolate from what it decoded before. It accepts only
  // multiples of 2.5 ms here, 120 samples at 48 kHz.
  int conceal(int samples, std::vector<int16_t>& pcm) override {
    return run(nullptr, 0, std::clamp(samples, 0, kMaxFrameSamples), 0, pcm);
  }

  // Drops the decoding history, so audio from before does not bleed into what follows; rate and
  // channels stay.
  void reset() override { opus_decoder_ctl(decoder_, OPUS_RESET_STATE); }

 private:
  // Grows pcm for the largest result, decodes behind the existing samples, then cuts off the
  // unused part. With 960 values present, stereo and 5760 samples of room, it grows to 12480; 960
  // decoded samples leave 960 + 1920 = 2880. On an error pcm returns to its old size and the
  // result is 0.
  int run(const uint8_t* data, size_t size, int maxSamples, int fec, std::vector<int16_t>& pcm) {
    if (maxSamples <= 0) return 0;
    size_t at = pcm.size();
    pcm.resize(at + size_t(maxSamples * channels_));
    int n = opus_decode(decoder_, data, opus_int32(size), pcm.data() + at, maxSamples, fec);
    pcm.resize(at + size_t(std::max(n, 0) * channels_));
    return std::max(n, 0);
  }

  int channels_;
  OpusDecoder* decoder_ = nullptr;
};

// The encoder's complexity from the field trial, when it has a value: C's atoi of it, so 0
// for a value that does not begin with a number.
void applyComplexityTrial(OpusConfig& config) {
  const std::string value = field_trial::FindFullName("QRTC.Audio.Codec.Complex");
  if (value.empty()) return;
  config.complexity = field_trial::decimalOf(value);
  log::write(log::Level::Info, "set opus complexity: " + std::to_string(config.complexity));
}

}  // namespace

OpusConfig opusConfigFromFmtp(const std::string& fmtp) {
  OpusConfig config;
  // No fmtp key touches complexity, so the trial's value stands.
  applyComplexityTrial(config);
  std::string_view rest = fmtp;
  // For "minptime=10; stereo=1" the first pass takes "minptime=10" and leaves " stereo=1", whose
  // blank trim() removes. Items without "=" or with a value that is not a number are skipped, and
  // the defaults stay. The views point into fmtp, so nothing is copied.
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view item = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (auto value = number(trim(item.substr(eq + 1))))
      apply(config, trim(item.substr(0, eq)), *value);
  }
  return config;
}

std::unique_ptr<AudioEncoder> OpusEncoderFactory::make(const OpusConfig& config) {
  auto encoder = std::make_unique<OpusEncoderImpl>(config);
  if (!encoder->valid()) return nullptr;
  return encoder;
}

std::unique_ptr<AudioEncoder> OpusEncoderFactory::create(const SdpCodec& codec) {
  // Only the fmtp text decides between mono and stereo; a channel count in the codec entry is not
  // consulted.
  if (!isOpus(codec.name) || codec.clockRate != OpusConfig::kSampleRateHz) return nullptr;
  return make(opusConfigFromFmtp(codec.fmtp));
}

std::unique_ptr<AudioDecoder> OpusDecoderFactory::make(int channels) {
  // Any count other than 2 becomes mono, so libopus is never asked for a channel count it does not
  // support.
  auto decoder = std::make_unique<OpusDecoderImpl>(channels == 2 ? 2 : 1);
  if (!decoder->valid()) return nullptr;
  return decoder;
}

std::unique_ptr<AudioDecoder> OpusDecoderFactory::create(const SdpCodec& codec) {
  if (!isOpus(codec.name) || codec.clockRate != OpusConfig::kSampleRateHz) return nullptr;
  return make(opusConfigFromFmtp(codec.fmtp).channels);
}

// Ignores case, so "OPUS" and "Opus" match, but not surrounding blanks: " opus" has five
// characters and is refused by the length test.
bool isOpus(const std::string& codecName) {
  if (codecName.size() != 4) return false;
  std::string lower;
  for (char c : codecName) lower += char(std::tolower(static_cast<unsigned char>(c)));
  return lower == "opus";
}

}  // namespace platform::rtc
