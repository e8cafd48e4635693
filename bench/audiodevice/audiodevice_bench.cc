// The audio device's real-time thread: its work in each 10 ms period with 16 remote streams
// mixed, against the period, beside the bare copy and mix of the same samples in the same run.
//
// One period is what the unit's I/O thread does every 10 ms: a captured block of 480 frames
// through the external record client, the audio device (render, mute and tap checks, the fine
// buffer) and the voice engine's capture queue, then a block to play through the player client,
// the fine buffer and the voice engine's mix of 16 received streams. The streams' decoded audio
// is queued beforehand, as the media thread would. The baseline copies the captured block and
// sums the 16 streams into the played block with saturation. Periods of the two alternate; the
// p50 and p99 of each are reported as a share of the 10 ms period.
//
// Usage: bench_audiodevice [PERIODS]   (default 20000)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "platform/audio/rtc_audio_session.h"
#include "platform/webrtc/voice_engine_transport.h"
#include "webrtc/sdk/audio/audio_device_module_ios.h"

namespace {

constexpr int kStreams = 16;
constexpr uint32_t kFrames = 480;  // 10 ms at 48 kHz
constexpr double kPeriodMs = 10.0;

class Microphone : public RTCExternalAudioRecordDevice {
 public:
  bool initializeExternalRecordFormat(const AudioStreamBasicDescription*) override { return true; }
  bool uninitializeExternalRecord() override { return true; }
  bool startExternalRecord() override { return started = true; }
  bool stopExternalRecord() override { return true; }
  OSStatus onRenderData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                        AudioBufferList* list) override {
    auto* out = static_cast<int16_t*>(list->buffers[0].data);
    for (uint32_t i = 0; i < frames; ++i) out[i] = int16_t(i * 31);
    return 0;
  }
  std::atomic<bool> started{false};
};

class Speaker : public RTCExternalAudioPlayerDevice {
 public:
  bool initializeExternalPlayerFormat(const AudioStreamBasicDescription*) override { return true; }
  bool uninitializeExternalPlayer() override { return true; }
  bool startExternalPlayer() override { return true; }
  bool stopExternalPlayer() override { return true; }
};

class Devices : public RTCAudioSessionExternalAudioDeleagte {
 public:
  std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) override {
    recordClient = std::move(client);
    return microphone;
  }
  std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) override {
    playerClient = std::move(client);
    return std::make_shared<Speaker>();
  }
  std::shared_ptr<Microphone> microphone = std::make_shared<Microphone>();
  std::shared_ptr<RTCExternalAudioRecordClientDelegate> recordClient;
  std::shared_ptr<RTCExternalAudioPlayerClientDelegate> playerClient;
};

volatile int64_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const int periods = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  auto devices = std::make_shared<Devices>();
  RTCAudioSession::sharedInstance().setExternalAudioDelegate(devices);
  auto adm = std::make_shared<webrtc::AudioDeviceModuleIOS>();
  auto voice = platform::rtc::VoiceEngineTransport::create(adm);
  auto capture = voice->addCapture();
  std::vector<std::shared_ptr<platform::rtc::PlayoutSource>> streams;
  for (int s = 0; s < kStreams; ++s) streams.push_back(voice->addPlayout());
  // The device starts recording 800 ms after it was asked to.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!devices->microphone->started || !adm->Playing()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "the audio device did not start within 10 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::vector<int16_t> decoded(kFrames, 1200);
  std::vector<int16_t> captured(kFrames), played(kFrames);
  std::vector<std::vector<int16_t>> bareStreams(kStreams, decoded);
  std::vector<int16_t> taken;
  std::vector<double> deviceMs, bareMs;
  for (int p = 0; p < periods; ++p) {
    for (auto& s : streams) s->push(decoded, 1);  // the media thread's share, not timed
    auto start = bench::Clock::now();
    uint32_t flags = 0;
    AudioTimeStamp time{double(kFrames), 0};
    devices->recordClient->onRecordData(&flags, &time, 1, kFrames, nullptr);
    AudioBufferList list;
    list.buffers[0] = {1, kFrames * 2, played.data()};
    devices->playerClient->onGetPlayoutData(&flags, &time, 0, kFrames, &list);
    deviceMs.push_back(bench::millisBetween(start, bench::Clock::now()));
    sink = sink + played[0];
    while (capture->pop(960, taken)) sink = sink + taken[0];  // the encoder's share, not timed

    start = bench::Clock::now();
    for (uint32_t i = 0; i < kFrames; ++i) captured[i] = int16_t(i * 31);
    for (uint32_t i = 0; i < kFrames; ++i) {
      int32_t sum = 0;
      for (const auto& s : bareStreams) sum += s[i];
      played[i] = int16_t(std::clamp<int32_t>(sum, INT16_MIN, INT16_MAX));
    }
    bareMs.push_back(bench::millisBetween(start, bench::Clock::now()));
    sink = sink + played[1] + captured[2];
  }
  const double p50 = bench::percentile(deviceMs, 0.5), p99 = bench::percentile(deviceMs, 0.99);
  const double b50 = bench::percentile(bareMs, 0.5), b99 = bench::percentile(bareMs, 0.99);
  std::printf("audio device, %d periods of 10 ms, %d remote streams mixed\n", periods, kStreams);
  std::printf("  device thread work: p50 %.4f ms (%.2f %% of the period), p99 %.4f ms (%.2f %%)\n",
              p50, 100 * p50 / kPeriodMs, p99, 100 * p99 / kPeriodMs);
  std::printf("  bare copy and mix:  p50 %.4f ms (%.2f %% of the period), p99 %.4f ms (%.2f %%)\n",
              b50, 100 * b50 / kPeriodMs, b99, 100 * b99 / kPeriodMs);
  std::printf("  device / bare: p50 %.1fx, p99 %.1fx\n", b50 > 0 ? p50 / b50 : 0,
              b99 > 0 ? p99 / b99 : 0);
  capture.reset();
  streams.clear();
  adm.reset();
  RTCAudioSession::sharedInstance().setExternalAudioDelegate({});
  return 0;
}
