// The voice engine's end of an audio device: which directions the device runs, captured audio
// fanned out to the sending streams, and the mix of the receiving streams that is played.
#include "platform/webrtc/voice_engine_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "tests/support/wait.h"

namespace {

using platform::rtc::AudioDeviceModule;
using platform::rtc::VoiceEngineTransport;

class FakeDevice : public AudioDeviceModule {
 public:
  // Held as a real device holds it.
  int32_t RegisterAudioCallback(std::shared_ptr<platform::rtc::AudioTransport> transport) override {
    callback = std::move(transport);
    return 0;
  }
  int32_t Init() override { return 0; }
  int32_t InitPlayout() override { return 0; }
  int32_t StartPlayout() override {
    playing = true;
    return 0;
  }
  int32_t StopPlayout() override {
    playing = false;
    return 0;
  }
  bool Playing() const override { return playing; }
  int32_t InitRecording() override { return 0; }
  int32_t StartRecording() override {
    recording = true;
    return 0;
  }
  int32_t StopRecording() override {
    recording = false;
    return 0;
  }
  bool Recording() const override { return recording; }
  std::atomic<bool> playing{false}, recording{false};
  std::shared_ptr<platform::rtc::AudioTransport> callback;
};

TEST(AudioDeviceEnginePath, DeviceRunsEachDirectionWhileAStreamUsesIt) {
  auto device = std::make_shared<FakeDevice>();
  auto transport = VoiceEngineTransport::create(device);
  auto first = transport->addCapture();
  auto second = transport->addCapture();
  EXPECT_TRUE(platform::test::waitUntil([&] { return device->recording.load(); }));
  EXPECT_FALSE(device->playing);
  first.reset();
  auto playout = transport->addPlayout();
  EXPECT_TRUE(platform::test::waitUntil([&] { return device->playing.load(); }));
  EXPECT_TRUE(device->recording);  // the second stream still sends
  second.reset();
  EXPECT_TRUE(platform::test::waitUntil([&] { return !device->recording.load(); }));
  playout.reset();
  EXPECT_TRUE(platform::test::waitUntil([&] { return !device->playing.load(); }));
}

TEST(AudioDeviceEnginePath, ReleasingTheTransportStopsTheRunningDeviceAndFreesTheTransport) {
  auto device = std::make_shared<FakeDevice>();
  auto transport = VoiceEngineTransport::create(device);
  const std::weak_ptr<VoiceEngineTransport> weak = transport;
  // Streams may outlive the factory that made them.
  auto capture = transport->addCapture();
  auto playout = transport->addPlayout();
  ASSERT_TRUE(platform::test::waitUntil(
      [&] { return device->recording.load() && device->playing.load(); }));
  transport.reset();
  EXPECT_TRUE(platform::test::waitUntil([&] { return weak.expired(); }));
  EXPECT_TRUE(platform::test::waitUntil(
      [&] { return !device->recording.load() && !device->playing.load(); }));
  // A callback already under way when the transport went gets silence and goes nowhere.
  std::vector<int16_t> out(960, 7);
  device->callback->NeedMorePlayData(480, 2, 48000, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  device->callback->RecordedDataIsAvailable(out.data(), 480, 2, 48000);
  EXPECT_EQ(capture->size(), 0u);
}

TEST(AudioDeviceEnginePath, CapturedAudioReachesEverySenderAsMonoAtTheEngineRate) {
  auto transport = VoiceEngineTransport::create(std::make_shared<FakeDevice>());
  auto a = transport->addCapture();
  auto b = transport->addCapture();
  std::vector<int16_t> stereo;
  for (int i = 0; i < 480; ++i) {
    stereo.push_back(int16_t(2 * i));
    stereo.push_back(0);
  }
  transport->RecordedDataIsAvailable(stereo.data(), 480, 2, 48000);
  std::vector<int16_t> got;
  for (const auto& queue : {a, b}) {
    ASSERT_TRUE(queue->pop(480, got));
    for (int i = 0; i < 480; ++i) ASSERT_EQ(got[size_t(i)], i);  // the channels' mean
  }
  // 10 ms at 16 kHz become 10 ms at 48 kHz (less the converter's start-up delay).
  std::vector<int16_t> low(160, 1000);
  for (int i = 0; i < 10; ++i) transport->RecordedDataIsAvailable(low.data(), 160, 1, 16000);
  EXPECT_GT(a->size(), 4000u);
  EXPECT_LE(a->size(), 4800u);
}

TEST(AudioDeviceEnginePath, PlayoutMixesTheStreamsOnceEachHasItsHeadStart) {
  auto transport = VoiceEngineTransport::create(std::make_shared<FakeDevice>());
  auto first = transport->addPlayout();
  auto second = transport->addPlayout();
  std::vector<int16_t> out(480 * 2);
  // 20 ms is less than the head start: silence.
  first->push(std::vector<int16_t>(960, 100), 1);
  transport->NeedMorePlayData(480, 2, 48000, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  first->push(std::vector<int16_t>(960, 100), 1);
  transport->NeedMorePlayData(480, 2, 48000, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(960, 100));  // on both output channels
  // The stereo stream joins as mono; the sum is held within 16 bits.
  second->push(std::vector<int16_t>(2 * 1920, 32700), 2);
  transport->NeedMorePlayData(480, 2, 48000, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(960, 32767));
  first.reset();
  transport->NeedMorePlayData(480, 2, 48000, out.data());
  EXPECT_EQ(out, std::vector<int16_t>(960, 32700));
}

}  // namespace
