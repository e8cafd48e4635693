// The audio device when the hardware moves to another sample rate under it: the route change
// rebuilds the buffers at the new rate, restarts the unit with formats at that rate, and the
// taps keep handing out audio in their own formats.
#include <gtest/gtest.h>

#include "tests/webrtc/audio_device_fixture.h"

namespace audio_device_test {
namespace {

using webrtc::AudioDeviceIOS;
using webrtc::AudioUnitImp;
using Strings = std::vector<std::string>;

using AudioDeviceSampleRate = AudioDeviceTest;

TEST_F(AudioDeviceSampleRate, ARouteChangeToAnotherRateRebuildsTheBuffersAndRestartsTheUnit) {
  struct Case {
    const char* name;
    double hardwareRate;  // 0: only the output port changes
    int rate;
    Strings calls;
  };
  const auto restartAt = [](const std::string& rate) {
    return Strings{"record:stop",         "player:stop",   "record:uninit",
                   "player:uninit",       "record:stop",   "player:stop",
                   "record:uninit",       "player:uninit", "record:init:" + rate + ":1",
                   "player:init:" + rate, "record:start",  "player:start"};
  };
  const Case cases[] = {
      {"same rate, other port", 0, 48000, {}},
      {"44.1 kHz device", 44100, 44100, restartAt("44100")},
      {"16 kHz device", 16000, 16000, restartAt("16000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adm = std::make_unique<webrtc::AudioDeviceModuleIOS>();
    transport = std::make_shared<TestTransport>();
    adm->RegisterAudioCallback(transport);
    ASSERT_EQ(adm->Init(), 0);
    startBoth();
    if (c.hardwareRate > 0) {
      session.setHardwareSampleRate(c.hardwareRate);
    } else {
      ASSERT_TRUE(session.overrideOutputAudioPort(kRTCAudioSessionPortOverrideSpeaker, nullptr));
    }
    flushDevice();
    // The running unit is stopped and uninitialised before the buffers are rebuilt, then
    // restarted (stopped again, its started flags being kept) with both directions at the new
    // rate.
    EXPECT_EQ(devices->calls.take(), c.calls);
    EXPECT_EQ(device().UnitState(), AudioUnitImp::kStarted);

    const auto playout = device().GetPlayoutAudioParameters();
    const auto record = device().GetRecordAudioParameters();
    const size_t frames = size_t(c.rate / 100);
    EXPECT_EQ(playout.sampleRate, c.rate);
    EXPECT_EQ(record.sampleRate, c.rate);
    EXPECT_EQ(playout.framesPerBuffer, size_t(c.rate * session.IOBufferDuration() + 0.5));
    EXPECT_EQ(record.framesPerBuffer, playout.framesPerBuffer);
    EXPECT_EQ(playout.framesPer10ms, frames);
    EXPECT_EQ(adm->buffer().PlayoutSampleRate(), c.rate);
    EXPECT_EQ(adm->buffer().RecordingSampleRate(), c.rate);

    // A 10 ms block each way is one 10 ms chunk of the voice engine at the new rate.
    ASSERT_EQ(devices->capture(uint32_t(frames)), noErr);
    ASSERT_EQ(transport->chunks().size(), 1u);
    EXPECT_EQ(transport->chunks()[0].size(), frames);
    EXPECT_EQ(transport->rate(), c.rate);
    const auto played = devices->play(uint32_t(frames));
    EXPECT_EQ(transport->requests(), 1);
    EXPECT_EQ(played.front(), 1);
    EXPECT_EQ(played.back(), int16_t(frames));

    adm.reset();
    session.setHardwareSampleRate(0);
    session.overrideOutputAudioPort(kRTCAudioSessionPortOverrideNone, nullptr);
    devices->calls.take();
  }
}

// The device on the platform unit, over a fake backend whose callbacks the test makes: the
// session is configured for the engine as on a device without external audio, so it knows the
// record format the capture tap delivers in.
class AudioDevicePlatformUnit : public AudioDeviceTest {
 protected:
  void SetUp() override {
    AudioDeviceTest::SetUp();
    session.setExternalAudioDelegate({});
    webrtc::AudioUnitBackend::install(backend);
  }
  void TearDown() override {
    webrtc::AudioUnitBackend::install(nullptr);
    AudioDeviceTest::TearDown();
  }
  void capture(uint32_t frames) {
    uint32_t flags = 0;
    AudioTimeStamp time{double(frames), 0};
    backend->last->input(&flags, &time, webrtc::kInputBus, frames, nullptr);
  }
  void play(uint32_t frames) {
    std::vector<int16_t> out(frames);
    AudioBufferList list;
    list.buffers[0] = {1, frames * 2, out.data()};
    uint32_t flags = 0;
    AudioTimeStamp time{double(frames), 0};
    backend->last->render(&flags, &time, webrtc::kOutputBus, frames, &list);
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(AudioDevicePlatformUnit, TapsKeepTheirFormatsWhenTheHardwareRateChanges) {
  auto listener = std::make_shared<TapListener>();
  session.addDelegate(listener);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  advance(AudioDeviceIOS::kDeferredRecordStartMs);
  ASSERT_EQ(session.recordSample(), 48000u);
  session.setAudioFrameType(RTCAudioFrameTypeRecordAndPlayout);
  struct Case {
    double hardwareRate;  // 0: back at the configured rate
    uint32_t frames;      // in 10 ms at that rate
    size_t playoutBytes;
    int32_t playoutRate;
  };
  // Captured audio is always handed out in the record format (480 samples of 48 kHz per
  // 10 ms); played-out audio at the device's record rate, in 2 × frames × record rate ÷
  // playout rate bytes.
  const Case cases[] = {{44100, 441, 882, 44100}, {16000, 160, 320, 16000}, {0, 480, 960, 48000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardwareRate);
    backend->calls.take();
    session.setHardwareSampleRate(c.hardwareRate);
    flushDevice();
    const std::string format = std::to_string(c.frames * 100) + "x1";
    const auto calls = backend->calls.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "format 8/2/1 " + format), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "format 8/1/0 " + format), calls.end());
    EXPECT_EQ(calls.back(), "start");

    listener->taps.clear();
    capture(c.frames);
    play(c.frames);
    ASSERT_EQ(listener->taps.size(), 2u);
    EXPECT_EQ(listener->taps[0].type, 1000);
    EXPECT_EQ(listener->taps[0].rate, 48000);
    EXPECT_EQ(listener->taps[0].bytes, 960u);
    EXPECT_EQ(listener->taps[1].type, 1001);
    EXPECT_EQ(listener->taps[1].rate, c.playoutRate);
    EXPECT_EQ(listener->taps[1].bytes, c.playoutBytes);
  }
  session.removeDelegate(listener);
}

}  // namespace
}  // namespace audio_device_test
