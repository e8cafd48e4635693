#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/webrtc/builtin_audio_codecs.h"
#include "platform/webrtc/field_trial.h"
#include "platform/webrtc/opus_codec.h"
#include "tests/support/log_capture.h"
#include "webrtc/modules/audio_coding/codecs/aac/audio_decoder_aac.h"

namespace {

using platform::rtc::BuiltinAudioDecoderFactory;
using platform::rtc::BuiltinAudioEncoderFactory;
using platform::rtc::SdpCodec;
using platform::test::LogCapture;
using webrtc::AudioDecoderAac;
using webrtc::AudioEncoderAac;

// Installs a field-trial text for the lifetime of the object.
struct ScopedTrials {
  // The destructor installs an empty dictionary and does not bring back an earlier one, so two of
  // these objects should not be nested.
  explicit ScopedTrials(const std::map<std::string, std::string>& trials) {
    RTCInitFieldTrialDictionary(trials);
  }
  ~ScopedTrials() { RTCInitFieldTrialDictionary({}); }
};

SdpCodec codec(const std::string& name, int clockRate, int channels) {
  SdpCodec c;
  c.payloadType = 100;
  c.name = name;
  c.clockRate = clockRate;
  c.channels = channels;
  return c;
}

// The comparison is case-sensitive, so it also pins the spelling that the factories advertise.
bool listsAac(const std::vector<webrtc::AudioCodecSpec>& specs) {
  for (const auto& spec : specs)
    if (spec.format.name == "MP4A-ADTS") return true;
  return false;
}

// The ADTS packets of a file, split by the frame length each header gives.
std::vector<std::vector<uint8_t>> adtsPackets(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<uint8_t>> packets;
  size_t pos = 0;
  // Seven bytes are the shortest ADTS header, and the length field lies within them. The header
  // begins with twelve set bits, which is why only the upper half of the second byte is compared.
  while (pos + 7 <= bytes.size() && bytes[pos] == 0xff && (bytes[pos + 1] & 0xf0) == 0xf0) {
    // The frame length has 13 bits and counts the header too: two bits from byte 3, eight from
    // byte 4 and three from byte 5. For example 0x80, 0x2e, 0x7f gives 0 + 46 * 8 + 3 = 371 bytes.
    const size_t length = size_t(bytes[pos + 3] & 3) << 11 | size_t(bytes[pos + 4]) << 3 |
                          size_t(bytes[pos + 5]) >> 5;
    // A length below the header size is malformed, and zero would keep the loop at the same
    // position for ever. A packet reaching past the end of the file is not handed out either.
    if (length < 7 || pos + length > bytes.size()) break;
    packets.emplace_back(bytes.begin() + long(pos), bytes.begin() + long(pos + length));
    pos += length;
  }
  // A file that cannot be opened yields no bytes and passes this check with 0 == 0, so callers
  // also check how many packets they got.
  EXPECT_EQ(pos, bytes.size()) << "the fixture is not whole ADTS packets";
  return packets;
}

double rms(const std::vector<int16_t>& pcm) {
  double sum = 0;
  for (int16_t s : pcm) sum += double(s) * s;
  // An empty vector counts as silence, which avoids dividing zero by zero.
  return pcm.empty() ? 0 : std::sqrt(sum / double(pcm.size()));
}

TEST(AacDecoder, FactoriesOfferAndAcceptItOnlyWhileTheTrialBeginsWithEnabled) {
  struct Case {
    const char* value;  // nullptr: no trial
    bool enabled;
  };
  // The match is on the beginning of the value and is case-sensitive: "Enabled-2024" counts, while
  // "enabled" and a leading space do not.
  for (const Case& c : std::vector<Case>{{nullptr, false},
                                         {"Disabled", false},
                                         {"enabled", false},
                                         {" Enabled", false},
                                         {"Enabled", true},
                                         {"Enabled-2024", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    // An unrelated trial is present in every case, so the absent case tests a missing key and not
    // an empty dictionary.
    std::map<std::string, std::string> trials{{"QRTC.Other", "1"}};
    if (c.value) trials["QRTC.Aac.Codec"] = c.value;
    // Has to come before the factories, so that the result does not depend on whether they read
    // the trial when built or when asked.
    ScopedTrials scoped(trials);
    BuiltinAudioDecoderFactory decoders;
    BuiltinAudioEncoderFactory encoders;
    EXPECT_EQ(listsAac(decoders.supportedDecoders()), c.enabled);
    EXPECT_EQ(listsAac(encoders.supportedEncoders()), c.enabled);
    // Listing and creating are checked against the same flag: a codec that is offered but cannot
    // be made would break a call after negotiation.
    EXPECT_EQ(decoders.create(codec("MP4A-ADTS", 48000, 2)) != nullptr, c.enabled);
    EXPECT_EQ(encoders.create(codec("MP4A-ADTS", 48000, 2)) != nullptr, c.enabled);
    // Opus is offered and made whatever the trial says, and first.
    EXPECT_EQ(decoders.supportedDecoders().front().format.name, "opus");
    EXPECT_TRUE(decoders.create(codec("opus", 48000, 2)));
  }
}

TEST(AacDecoder, OnlyTheOneConfigurationIsAccepted) {
  ScopedTrials scoped(std::map<std::string, std::string>{{"QRTC.Aac.Codec", "Enabled"}});
  struct Case {
    std::string name;
    int rate, channels;
    bool accepted;
  };
  // The name is compared without regard to case, but rate and channel count must match exactly.
  // The trial is enabled above, so a refusal here comes from the format alone.
  for (const Case& c : std::vector<Case>{{"mp4a-adts", 48000, 2, true},
                                         {"MP4A-ADTS", 48000, 2, true},
                                         {"MP4A-ADTS", 44100, 2, false},
                                         {"MP4A-ADTS", 48000, 1, false},
                                         {"MP4A-LATM", 48000, 2, false}}) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.rate) + "/" + std::to_string(c.channels));
    EXPECT_EQ(AudioDecoderAac::SdpToConfig({c.name, c.rate, c.channels}).has_value(), c.accepted);
    EXPECT_EQ(AudioEncoderAac::SdpToConfig({c.name, c.rate, c.channels}).has_value(), c.accepted);
  }
  std::vector<webrtc::AudioCodecSpec> specs;
  AudioDecoderAac::AppendSupportedDecoders(&specs);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].format, (webrtc::SdpAudioFormat{"MP4A-ADTS", 48000, 2}));
  // The values are sample rate, channels, then default, lowest and highest bitrate. The decoder's
  // entry states one channel although its format has two; the encoder's entry below states two and
  // a single fixed bitrate.
  EXPECT_EQ(specs[0].info, (webrtc::AudioCodecInfo{48000, 1, 32000, 16000, 512000}));
  EXPECT_EQ(AudioEncoderAac::QueryAudioEncoder({}),
            (webrtc::AudioCodecInfo{48000, 2, 32000, 32000, 32000}));
}

TEST(AacDecoder, FixtureDecodesToItsLengthAndIsNotSilent) {
  auto packets = adtsPackets(RTC_AUDIO_FIXTURE_DIR "/aac_440hz_48k_stereo.adts");
  // A fatal check, because packets[5] is used further down.
  ASSERT_GT(packets.size(), 20u);
  AudioDecoderAac decoder(2, 48000);
  std::vector<int16_t> pcm;
  for (const auto& packet : packets) {
    EXPECT_EQ(decoder.PacketDuration(packet.data(), packet.size()), 1024);
    // An AAC frame holds 1024 samples per channel, so two channels give 2048 interleaved values.
    // They are appended to pcm, which is why its final size is the packet count times 2048.
    ASSERT_EQ(decoder.DecodeInternal(packet.data(), packet.size(), pcm), 2048);
  }
  EXPECT_EQ(pcm.size(), packets.size() * 2048);
  // A 440 Hz tone at ffmpeg's default level of 1/8 full scale: RMS about 2900.
  EXPECT_GT(rms(pcm), 1500);
  // Through the engine's interface the same packet gives samples per channel.
  std::vector<int16_t> more;
  EXPECT_EQ(decoder.decode(packets[5].data(), packets[5].size(), more), 1024);
  EXPECT_EQ(more.size(), 2048u);
}

TEST(AacDecoder, ShortPacketsAreRefusedAndTheDecoderGoesOn) {
  LogCapture log;
  AudioDecoderAac decoder(2, 48000);
  std::vector<int16_t> pcm;
  const uint8_t one[] = {0xff};
  // One byte is not even the whole sync word, so the packet is refused before any header field is
  // read.
  EXPECT_EQ(decoder.DecodeInternal(one, sizeof one, pcm), -1);
  EXPECT_TRUE(log.contains("WebRtcAacIos_Decode encoded_bytes < 2"));
  // Seven bytes with protection absent: the length checks pass, the empty payload fails.
  const uint8_t noCrc[] = {0xff, 0xf1, 0x4c, 0x80, 0x00, 0xff, 0xfc};
  EXPECT_EQ(decoder.DecodeInternal(noCrc, sizeof noCrc, pcm), -1);
  EXPECT_TRUE(log.contains("WebRtcAacIos_Decode fail error = "));
  // The captured log keeps growing, so this has to be checked before the next packet, which does
  // produce that text.
  EXPECT_FALSE(log.contains("less header_length"));
  // The same bytes with a CRC announced need nine: refused before the decoder.
  const uint8_t withCrc[] = {0xff, 0xf0, 0x4c, 0x80, 0x00, 0xff, 0xfc};
  EXPECT_EQ(decoder.DecodeInternal(withCrc, sizeof withCrc, pcm), -1);
  EXPECT_TRUE(log.contains("WebRtcAacIos_Decode encoded_bytes less header_length"));
  EXPECT_TRUE(pcm.empty());
  auto packets = adtsPackets(RTC_AUDIO_FIXTURE_DIR "/aac_440hz_48k_stereo.adts");
  ASSERT_FALSE(packets.empty());
  // The same decoder object is used on purpose: the refusals above must not leave it unable to
  // decode a good packet.
  EXPECT_EQ(decoder.DecodeInternal(packets[0].data(), packets[0].size(), pcm), 2048);
}

TEST(AacDecoder, TheEncoderProducesNoPackets) {
  AudioEncoderAac encoder(2, 48000);
  // Filled beforehand, so that the check below shows that the encoder clears the payload and does
  // not merely leave it alone.
  std::vector<uint8_t> payload{1, 2, 3};
  EXPECT_FALSE(encoder.encode(std::vector<int16_t>(960, 1000), payload));
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(encoder.bitrateBps(), 0);
}

TEST(OpusComplexity, TheTrialSetsTheEncodersComplexity) {
  struct Case {
    const char* value;  // nullptr: no trial
    int complexity;
    bool logged;
  };
  // The value is read as a leading number: "10abc" gives 10 and "abc" gives 0. An empty value
  // counts as no trial, so the default of 5 stays and nothing is logged.
  for (const Case& c : std::vector<Case>{{nullptr, 5, false},
                                         {"", 5, false},
                                         {"9", 9, true},
                                         {"10abc", 10, true},
                                         {"abc", 0, true}}) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::map<std::string, std::string> trials{{"QRTC.Other", "1"}};
    if (c.value) trials["QRTC.Audio.Codec.Complex"] = c.value;
    ScopedTrials scoped(trials);
    LogCapture log;
    // The complexity comes from the trial while the other settings come from this text, so both
    // the trial and the log capture must be in place before the call.
    auto config = platform::rtc::opusConfigFromFmtp("minptime=10;useinbandfec=1");
    EXPECT_EQ(config.complexity, c.complexity);
    EXPECT_EQ(config.inbandFec, true);
    EXPECT_EQ(log.contains("set opus complexity: " + std::to_string(c.complexity)), c.logged);
    // An encoder is made for each value, so 0, 5, 9 and 10 are all settings that the codec
    // accepts.
    EXPECT_TRUE(platform::rtc::OpusEncoderFactory::make(config));
  }
}

}  // namespace
