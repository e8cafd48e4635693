// CPU cost of the engine's audio path in a 16-party room, beside bare libopus in the same run.
//
// Every party publishes one stream and receives the other fifteen, so one second of the room is
// 16 encodes and 240 decodes of fifty 20 ms frames. The engine's path: the source's frame,
// the Opus encoder from the encoder factory, the RTP packet written and read back, the audio
// packet buffer, the decoder from the decoder factory and the level meter. The baseline: the
// same frames through opus_encode and opus_decode alone, with the same settings (mono,
// 32 kbps, complexity 5, VoIP). Rounds of the two alternate so that both see the same load on
// the machine; the median round of each is compared.
//
// Usage: bench_audio [SECONDS_PER_ROUND]   (default 2 s of room audio per round)

#include <opus.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bench/support/timing.h"
#include "platform/webrtc/audio_stages.h"
#include "platform/webrtc/opus_codec.h"

namespace {

using namespace platform::rtc;

constexpr int kParties = 16;
constexpr int kFrameSamples = 960;  // 20 ms at 48 kHz
constexpr int kFramesPerSecond = 50;
constexpr int kRounds = 7;

const SdpCodec kOpus{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}};

size_t sink = 0;

class EngineRoom {
 public:
  EngineRoom() {
    for (int p = 0; p < kParties; ++p) {
      senders_.push_back(std::make_unique<AudioSendChannel>(encoders_.create(kOpus)));
      for (int q = 0; q < kParties - 1; ++q)
        receivers_.push_back(std::make_unique<AudioReceiveChannel>(decoders_.create(kOpus)));
    }
  }

  void run(int frames) {
    std::vector<uint8_t> payload;
    std::vector<int16_t> pcm;
    for (int f = 0; f < frames; ++f) {
      for (int p = 0; p < kParties; ++p) {
        if (!senders_[size_t(p)]->encodeNext(1.0, payload)) std::abort();
        RtpPacket packet;
        packet.payloadType = 111;
        packet.sequence = sequence_;
        packet.timestamp = uint32_t(sequence_) * kFrameSamples;
        packet.ssrc = uint32_t(p + 1);
        packet.payload = payload;
        const auto wire = packet.serialize();
        for (int q = 0; q < kParties - 1; ++q) {
          auto received = RtpPacket::parse(wire.data(), wire.size());
          pcm.clear();
          receivers_[size_t(p * (kParties - 1) + q)]->onPacket(std::move(*received), pcm);
          sink += pcm.size();
        }
      }
      ++sequence_;
    }
  }

 private:
  OpusEncoderFactory encoders_;
  OpusDecoderFactory decoders_;
  std::vector<std::unique_ptr<AudioSendChannel>> senders_;
  std::vector<std::unique_ptr<AudioReceiveChannel>> receivers_;
  uint16_t sequence_ = 1;
};

class BareRoom {
 public:
  BareRoom() {
    int error = 0;
    for (int p = 0; p < kParties; ++p) {
      OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
      opus_encoder_ctl(e, OPUS_SET_BITRATE(OpusConfig::kDefaultBitrateBps));
      opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1));
      opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(5));
      encoders_.push_back(e);
      tones_.emplace_back(48000);
      for (int q = 0; q < kParties - 1; ++q)
        decoders_.push_back(opus_decoder_create(48000, 1, &error));
    }
  }
  ~BareRoom() {
    for (auto* e : encoders_) opus_encoder_destroy(e);
    for (auto* d : decoders_) opus_decoder_destroy(d);
  }
  BareRoom(const BareRoom&) = delete;
  BareRoom& operator=(const BareRoom&) = delete;

  void run(int frames) {
    std::vector<int16_t> in, out(kFrameSamples);
    unsigned char packet[1500];
    for (int f = 0; f < frames; ++f)
      for (int p = 0; p < kParties; ++p) {
        tones_[size_t(p)].fill(kFrameSamples, 1, 1.0, in);
        int n = opus_encode(encoders_[size_t(p)], in.data(), kFrameSamples, packet, sizeof packet);
        if (n <= 0) std::abort();
        for (int q = 0; q < kParties - 1; ++q)
          sink += size_t(opus_decode(decoders_[size_t(p * (kParties - 1) + q)], packet, n,
                                     out.data(), kFrameSamples, 0));
      }
  }

 private:
  std::vector<OpusEncoder*> encoders_;
  std::vector<OpusDecoder*> decoders_;
  std::vector<ToneSource> tones_;
};

double cpuOfRound(const std::function<void()>& round) {
  const double start = bench::processCpuMillis();
  round();
  return bench::processCpuMillis() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int frames = std::max(1, int(seconds * kFramesPerSecond));
  EngineRoom engine;
  BareRoom bare;
  std::vector<double> engineMs, bareMs;
  for (int r = 0; r < kRounds; ++r) {
    bareMs.push_back(cpuOfRound([&] { bare.run(frames); }));
    engineMs.push_back(cpuOfRound([&] { engine.run(frames); }));
  }
  const double engineMedian = bench::percentile(engineMs, 0.5);
  const double bareMedian = bench::percentile(bareMs, 0.5);
  const double audioMs = frames * 20.0;
  // CPU share of one core per second of audio, for one party: its encode and its share of the
  // room's decodes (fifteen), which is one published stream and what receiving it costs.
  auto perStream = [&](double ms) { return ms / kParties / audioMs * 100.0; };
  std::printf("audio: %d-party room, %d encodes + %d decodes of 20 ms Opus frames per 20 ms,\n",
              kParties, kParties, kParties * (kParties - 1));
  std::printf("  median CPU of %d rounds of %.1f s of audio\n", kRounds, audioMs / 1000.0);
  std::printf("  bare libopus      %8.1f ms  %6.2f %% of a core per stream\n", bareMedian,
              perStream(bareMedian));
  std::printf("  engine stages     %8.1f ms  %6.2f %% of a core per stream\n", engineMedian,
              perStream(engineMedian));
  std::printf("  ratio %.3f (engine / bare)\n", engineMedian / bareMedian);
  std::printf("  whole room: %.1f %% of a core\n", engineMedian / audioMs * 100.0);
  return sink == 0 ? 1 : 0;
}
