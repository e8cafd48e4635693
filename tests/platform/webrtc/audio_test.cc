/*
 * Tests the audio path in stages: parsing the Opus parameters, encoding and decoding, level
 * measurement, packet reordering, and finally the receive channel that joins buffer and decoder. A
 * generated tone serves as input because its frequency and peak are known and can be measured
 * again after coding. Samples are 16-bit and interleaved, and a packet carries 20 ms, that is 960
 * samples per channel at 48 kHz. Encoder, tone and channel keep state between packets, so each
 * test feeds them in sending order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/webrtc/audio_stages.h"
#include "platform/webrtc/opus_codec.h"
#include "tests/platform/webrtc/audio_analysis.h"

using namespace platform::rtc;

namespace {

// Opus is always described as 48000 Hz with two channels, even for mono. How many channels are
// really coded follows from the fmtp text.
SdpCodec opus(const std::string& fmtp) { return SdpCodec{111, "opus", 48000, 2, fmtp, {}}; }

// The caller passes the same tone source for successive packets, so that the decoded result can be
// measured as one running tone.
std::vector<uint8_t> encodeTone(AudioEncoder& encoder, ToneSource& tone) {
  std::vector<int16_t> pcm;
  tone.fill(encoder.frameSamples(), encoder.channels(), 1.0, pcm);
  std::vector<uint8_t> payload;
  EXPECT_TRUE(encoder.encode(pcm, payload));
  return payload;
}

// The timestamp advances by 960 per packet, so sequence 3 gets 2880. The one-byte default payload
// is enough for the buffer tests, which look only at sequence numbers.
RtpPacket packetAt(uint16_t sequence, std::vector<uint8_t> payload = {1}) {
  RtpPacket p;
  p.payloadType = 111;
  p.sequence = sequence;
  p.timestamp = uint32_t(sequence) * 960;
  p.payload = std::move(payload);
  return p;
}

// Sequence numbers of what the buffer plays, -1 for a loss.
std::vector<int> played(const std::vector<AudioPacketBuffer::Entry>& entries) {
  std::vector<int> out;
  for (const auto& e : entries) out.push_back(e.packet ? e.packet->sequence : -1);
  return out;
}

}  // namespace

// Bitrates are held between 6000 and 510000: 1000 is raised, 900000 is cut, and -5 ends at 6000. A
// number too large to parse leaves the default of 32000. A minptime of 10 still gives 20 ms
// frames, 40 is taken over, and 70 is ignored.
TEST(OpusConfig, ParametersOfTheRemoteDescription) {
  struct Case {
    const char* fmtp;
    // The values are channels, frame length in ms, bitrate, in-band FEC, constant bitrate and
    // complexity.
    OpusConfig expected;
  } cases[] = {
      {"", OpusConfig{}},
      {"minptime=10;useinbandfec=1", OpusConfig{1, 20, 32000, true, false, 5}},
      {"minptime=10;useinbandfec=1;maxaveragebitrate=64000;stereo=1;cbr=1",
       OpusConfig{2, 20, 64000, true, true, 5}},
      {" stereo = 1 ; cbr=0 ;", OpusConfig{2, 20, 32000, false, false, 5}},
      {"maxaveragebitrate=1000", OpusConfig{1, 20, 6000, false, false, 5}},
      {"maxaveragebitrate=900000", OpusConfig{1, 20, 510000, false, false, 5}},
      {"maxaveragebitrate=99999999999999;stereo=yes;useinbandfec=", OpusConfig{}},
      {"maxaveragebitrate=-5;minptime=40", OpusConfig{1, 40, 6000, false, false, 5}},
      {"minptime=70;sprop-stereo=1;=1;stereo", OpusConfig{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, opusConfigFromFmtp(c.fmtp)) << c.fmtp;
}

// What the description asks for is what the encoder does: channels show in every packet's
// first byte, a constant bitrate in every packet's size.
TEST(OpusCodec, EncoderFollowsTheNegotiatedParameters) {
  OpusEncoderFactory factory;
  // A factory answers an unsupported name or clock rate with null, so callers have to test the
  // result before using it.
  EXPECT_EQ(nullptr, factory.create(SdpCodec{0, "PCMU", 8000, 1, "", {}}));
  EXPECT_EQ(nullptr, factory.create(SdpCodec{111, "opus", 44100, 2, "", {}}));
  struct Case {
    const char* fmtp;
    bool stereo;
    // The size is bitrate times frame length over eight bits: 64000 * 0.02 / 8 = 160 bytes and
    // 24000 * 0.02 / 8 = 60.
    int cbrBytes;  // 0: variable
  } cases[] = {
      {"minptime=10;useinbandfec=1", false, 0},
      {"minptime=10;useinbandfec=1;maxaveragebitrate=64000;stereo=1;cbr=1", true, 160},
      {"maxaveragebitrate=24000;cbr=1", false, 60},
  };
  for (const auto& c : cases) {
    auto encoder = factory.create(opus(c.fmtp));
    ASSERT_TRUE(encoder) << c.fmtp;
    EXPECT_EQ(c.stereo ? 2 : 1, encoder->channels());
    ToneSource tone(48000);
    for (int i = 0; i < 20; ++i) {
      auto payload = encodeTone(*encoder, tone);
      ASSERT_FALSE(payload.empty());
      // In the first byte of an Opus packet, bit 0x04 is the stereo flag.
      EXPECT_EQ(c.stereo, (payload[0] & 0x04) != 0) << c.fmtp;
      if (c.cbrBytes) {
        EXPECT_EQ(size_t(c.cbrBytes), payload.size()) << c.fmtp;
      }
    }
  }
  auto encoder = factory.create(opus(""));
  // 100 samples are not a whole frame of 960, so encode has to refuse them.
  std::vector<int16_t> wrongSize(100);
  std::vector<uint8_t> payload;
  EXPECT_FALSE(encoder->encode(wrongSize, payload));
}

// A tone survives encoding and decoding: same frequency, about the same level.
TEST(OpusCodec, ToneDecodesToItsFrequencyAndLevel) {
  for (const char* fmtp : {"", "stereo=1"}) {
    auto encoder = OpusEncoderFactory().create(opus(fmtp));
    auto decoder = OpusDecoderFactory().create(opus(fmtp));
    ASSERT_TRUE(encoder && decoder);
    ToneSource tone(48000);
    std::vector<int16_t> pcm;
    // Fifty packets make one second. After the 4800 skipped samples, 0.9 s remain for measuring
    // frequency and peak.
    for (int i = 0; i < 50; ++i) {
      auto payload = encodeTone(*encoder, tone);
      EXPECT_EQ(960, decoder->decode(payload.data(), payload.size(), pcm));
    }
    // The first 100 ms are the coder's start-up.
    auto mono = webrtc_test::firstChannel(pcm, decoder->channels(), 4800);
    EXPECT_NEAR(ToneSource::kFrequencyHz, webrtc_test::dominantFrequency(mono, 48000), 5) << fmtp;
    EXPECT_NEAR(ToneSource::kFullVolumeAmplitude, webrtc_test::peak(mono), 1200) << fmtp;
  }
}

TEST(AudioLevel, PeakOverFramesAndDbov) {
  AudioLevelMeter meter;
  std::vector<int16_t> loud(960, 0), quiet(960, 0);
  // Negative on purpose: the level is the largest absolute value, so this has to read as 12000.
  loud[10] = -12000;
  quiet[5] = 300;
  meter.add(loud);
  EXPECT_EQ(0, meter.level());  // nothing measured before a whole window
  // Starts at 1 because the loud frame was the first of the window. One loud frame among quiet
  // ones sets the level of the whole window.
  for (int i = 1; i < AudioLevelMeter::kFramesPerLevel; ++i) meter.add(quiet);
  EXPECT_EQ(12000, meter.level());
  // A complete second window without the loud frame: the peak starts afresh for each window and
  // does not carry over.
  for (int i = 0; i < AudioLevelMeter::kFramesPerLevel; ++i) meter.add(quiet);
  EXPECT_EQ(300, meter.level());

  std::vector<int16_t> silence(960, 0), full(960, 32767);
  // The scale is decibels below full scale without the sign, so 0 is the loudest and 127 stands
  // for silence.
  EXPECT_EQ(127, audioLevelDbov(silence.data(), silence.size()));
  EXPECT_EQ(0, audioLevelDbov(full.data(), full.size()));
  ToneSource tone(48000);
  std::vector<int16_t> pcm;
  tone.fill(960, 1, 1.0, pcm);
  // 20 * log10(5657 / 32768) is about -15.3, reported as 15.
  EXPECT_EQ(15, audioLevelDbov(pcm.data(), pcm.size()));  // 8000 peak: RMS 5657
  tone.fill(960, 1, 0.0, pcm);
  EXPECT_EQ(127, audioLevelDbov(pcm.data(), pcm.size()));
}

TEST(AudioPacketBuffer, OrderLossAndRestarts) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrivals;
    std::vector<int> played;
    // Counts packets that arrived but were not played, such as duplicates and late ones. A packet
    // that never came is a -1 in the output and is not counted here.
    uint64_t discarded;
  } cases[] = {
      {"in order", {1, 2, 3}, {1, 2, 3}, 0},
      {"reordered within the window", {1, 3, 4, 2, 5}, {1, 2, 3, 4, 5}, 0},
      {"lost once the window is full", {1, 3, 4, 5, 6}, {1, -1, 3, 4, 5, 6}, 0},
      {"two lost", {1, 4, 5, 6}, {1, -1, -1, 4, 5, 6}, 0},
      {"late after its loss", {1, 3, 4, 5, 2}, {1, -1, 3, 4, 5}, 1},
      {"duplicates", {1, 1, 2, 2}, {1, 2}, 2},
      {"across the wrap", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}, 0},
      {"loss across the wrap", {65534, 0, 1, 2}, {65534, -1, 0, 1, 2}, 0},
      {"a jump forward starts over", {1, 2, 500, 501}, {1, 2, 500, 501}, 0},
      {"a jump back starts over", {500, 501, 1, 2}, {500, 501, 1, 2}, 0},
      {"held packets play before a restart", {1, 3, 200}, {1, 3, 200}, 0},
  };
  // Three held packets fill the window. After 1, 3, 4 the buffer still waits and a late 2 fits in;
  // when 5 arrives instead, 2 is given up and -1, 3, 4, 5 come out. A far jump is taken as a new
  // stream: held packets are played first, without a loss for the gap.
  for (const auto& c : cases) {
    AudioPacketBuffer buffer;
    std::vector<int> out;
    for (uint16_t s : c.arrivals)
      for (int x : played(buffer.insert(packetAt(s)))) out.push_back(x);
    EXPECT_EQ(c.played, out) << c.name;
    EXPECT_EQ(c.discarded, buffer.discarded()) << c.name;
  }
}

// Lost and broken packets are played as concealment: the output goes on frame for frame, and
// the level follows the tone again after the losses.
TEST(AudioReceiveChannel, ConcealsLossesAndBrokenPayloads) {
  auto encoder = OpusEncoderFactory().create(opus("useinbandfec=1"));
  // Opus spends bits on in-band error correction only when it is told to expect losses.
  encoder->setPacketLoss(0.2f);
  AudioReceiveChannel channel(OpusDecoderFactory().create(opus("useinbandfec=1")));
  ToneSource tone(48000);
  std::vector<int16_t> pcm;
  const int kPackets = 100;
  for (int i = 0; i < kPackets; ++i) {
    auto payload = encodeTone(*encoder, tone);
    // The last 20 packets arrive intact. The buffer needs later packets before it gives up on a
    // gap, and the level needs time to return to that of the tone.
    const bool clean = i >= kPackets - 20;
    // The packet is skipped only after encoding, so the encoder and the tone have moved on just as
    // with a real loss.
    if (!clean && (i % 10 == 3 || i % 10 == 4)) continue;  // lost on the way
    if (!clean && i % 10 == 7) payload.assign(3, 0xff);    // broken on the way
    if (i == 50) payload.assign(4000, 0x55);               // larger than any packet
    // The sequence starts at 65500 and wraps to 0 at i = 36, so the run also crosses the wrap with
    // losses on both sides.
    channel.onPacket(packetAt(uint16_t(65500 + i), payload), pcm);
  }
  // Every frame plays, as itself or as its concealment.
  EXPECT_EQ(uint64_t(kPackets) * 960, channel.decodedSamples() + channel.concealedSamples());
  // One value per sample holds because the channel is mono here; a stereo stream would have twice
  // as many.
  EXPECT_EQ(pcm.size(), channel.decodedSamples() + channel.concealedSamples());
  EXPECT_EQ(25u * 960u, channel.concealedSamples());  // 8 × 3 on the way, 1 too large
  EXPECT_NEAR(ToneSource::kFullVolumeAmplitude, channel.outputLevel(), 1000);

  channel.reset();
  EXPECT_EQ(0, channel.outputLevel());
  pcm.clear();
  // The run above ended at sequence 63 (65599 - 65536), so 7 lies behind it. It plays at once
  // because reset made the channel forget the old position.
  channel.onPacket(packetAt(7, encodeTone(*encoder, tone)), pcm);
  EXPECT_EQ(960u, pcm.size());  // a new stream plays from its first packet
}
