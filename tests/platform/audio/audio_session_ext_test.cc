// The audio session's taps (record format, playout, mixed record and playout), their buffers,
// the mix, and configuration while external audio is on.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "tests/support/main_queue_pump.h"

namespace {

struct Tap {
  size_t bytes;
  int32_t rate, channels, type;
  std::vector<int16_t> samples;
};

struct TapListener : RTCAudioSessionDelegate {
  void audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData& data, int32_t rate,
                                int32_t channels, int32_t, int32_t type) override {
    std::lock_guard lock(mutex);
    const auto* s = reinterpret_cast<const int16_t*>(data->data());
    taps.push_back(
        {data->size(), rate, channels, type, std::vector<int16_t>(s, s + data->size() / 2)});
  }
  std::mutex mutex;
  std::vector<Tap> taps;
};

class AudioSessionExt : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = session.configuration();
    setHardware(48000, 1);
    session.addDelegate(listener);
    session.resetRecording();
  }
  void TearDown() override {
    session.removeDelegate(listener);
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    session.setExternalAudioDelegate({});
    session.setConfiguration(saved_, nullptr);
    session.resetRecording();
  }
  void setHardware(double rate, int64_t outputChannels) {
    auto c = session.configuration();
    c.sampleRate = rate;
    c.outputNumberOfChannels = outputChannels;
    ASSERT_TRUE(session.setConfiguration(c, nullptr));
  }

  platform::MainQueuePump pump;
  RTCAudioSession& session = RTCAudioSession::sharedInstance();
  std::shared_ptr<TapListener> listener = std::make_shared<TapListener>();

 private:
  RTCAudioSessionConfiguration saved_;
};

TEST_F(AudioSessionExt, MixKeepsLoudSumsWithinSixteenBits) {
  struct Case {
    int16_t a, b, mixed;
  };
  for (const auto& c : {Case{32767, 32767, 32767}, Case{-32767, -32767, -32767},
                        Case{20000, -20000, 12207}, Case{0, 1000, 1000}, Case{-1, -1, -1}}) {
    int16_t out = 99;
    RTCAudioSession::mixAudioWithBuffer1(&c.a, &c.b, &out, 1);
    EXPECT_EQ(out, c.mixed) << c.a << " " << c.b;
  }
  const int16_t a = 1, b = 2;
  for (const int32_t count : {0, -3}) {
    int16_t out = 99;
    RTCAudioSession::mixAudioWithBuffer1(&a, &b, &out, count);
    EXPECT_EQ(out, 99);
  }
}

TEST_F(AudioSessionExt, BuffersKeepTheNewest200MsAndFetchOnlyWhatIsThere) {
  // 48000 Hz × 1 channel × 200 ms = 9600 samples.
  std::vector<int16_t> buffer;
  std::vector<int16_t> in(9000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i);
  session.appendBufferData(buffer, in.data(), in.size());
  std::vector<int16_t> more(1000);
  for (size_t i = 0; i < more.size(); ++i) more[i] = int16_t(9000 + i);
  session.appendBufferData(buffer, more.data(), more.size());
  ASSERT_EQ(buffer.size(), 9600u);
  EXPECT_EQ(buffer.front(), 400);
  EXPECT_EQ(buffer.back(), 9999);

  std::vector<int16_t> out(9601);
  EXPECT_FALSE(RTCAudioSession::fetchBufferData(buffer, out.data(), 9601));
  EXPECT_FALSE(RTCAudioSession::fetchBufferData(buffer, nullptr, 1));
  EXPECT_EQ(buffer.size(), 9600u);
  EXPECT_TRUE(RTCAudioSession::enoughBufferData(buffer, 9600));
  EXPECT_TRUE(RTCAudioSession::fetchBufferData(buffer, out.data(), 100));
  EXPECT_EQ(out[0], 400);
  EXPECT_EQ(out[99], 499);
  EXPECT_EQ(buffer.front(), 500);
  RTCAudioSession::resetBufferData(buffer);
  EXPECT_TRUE(buffer.empty());
}

TEST_F(AudioSessionExt, RecordTapDeliversInTheRecordFormat) {
  session.setAudioFrameType(RTCAudioFrameTypeRecord);
  std::vector<int16_t> block(480, 7);
  session.getRecordedData(block.data(), 960, 48000, 1, 2, 1);
  ASSERT_EQ(listener->taps.size(), 1u);
  EXPECT_EQ(listener->taps[0].samples, block);  // byte for byte
  EXPECT_EQ(listener->taps[0].type, 1000);

  // A block at another rate is converted: 441 samples at 44100 Hz become 480 at 48000 Hz.
  RTCAudioSessionConfiguration::setWebRTCConfiguration([] {
    auto c = RTCAudioSessionConfiguration::webRTCConfiguration();
    c.sampleRate = 48000;
    c.inputNumberOfChannels = 1;
    return c;
  }());
  session.lockForConfiguration();
  session.configureWebRTCSession(nullptr);
  session.unlockForConfiguration();
  std::vector<int16_t> low(441, 1000);
  session.getRecordedData(low.data(), 882, 44100, 1, 2, 1);
  ASSERT_EQ(listener->taps.size(), 2u);
  EXPECT_EQ(listener->taps[1].bytes, 960u);
  EXPECT_EQ(listener->taps[1].rate, 48000);
}

TEST_F(AudioSessionExt, MixedTapSendsBlocksOf1024OnTheMainQueue) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
  std::vector<int16_t> captured(480, 100), played(480, 50);
  // No playout yet: the captured samples go out unmixed once 2048 are buffered (fifth call).
  for (int call = 1; call <= 5; ++call) {
    session.getRecordedData(captured.data(), 960, 48000, 1, 2, uint64_t(call));
    pump.pumpPending();
    EXPECT_EQ(listener->taps.size(), call < 5 ? 0u : 1u) << call;
  }
  ASSERT_EQ(listener->taps.size(), 1u);
  EXPECT_EQ(listener->taps[0].bytes, 2048u);
  EXPECT_EQ(listener->taps[0].type, 1000);
  EXPECT_EQ(listener->taps[0].samples, std::vector<int16_t>(1024, 100));
  // With played-out samples waiting, the next block is the mix; 1376 captured samples were
  // left, so it leaves with the second call after.
  for (int i = 0; i < 3; ++i) session.getPlayoutData(played.data(), 960, 48000, 1, 2);
  session.getRecordedData(captured.data(), 960, 48000, 1, 2, 6);
  pump.pumpPending();
  EXPECT_EQ(listener->taps.size(), 1u);
  session.getRecordedData(captured.data(), 960, 48000, 1, 2, 7);
  pump.pumpPending();
  ASSERT_EQ(listener->taps.size(), 2u);
  int16_t expected = 0;
  const int16_t a = 100, b = 50;
  RTCAudioSession::mixAudioWithBuffer1(&a, &b, &expected, 1);
  EXPECT_EQ(listener->taps[1].samples, std::vector<int16_t>(1024, expected));
  // A restart of recording forgets what was waiting.
  session.resetRecording();
  EXPECT_EQ(session.recordBufferSize(), 0u);
  EXPECT_EQ(session.playoutBufferSize(), 0u);
}

TEST_F(AudioSessionExt, MixedTapNeverDeliversWhenTheKeepLimitIsUnderTwoBlocks) {
  setHardware(8000, 1);  // keeps 1600 samples, under 2048
  session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
  std::vector<int16_t> captured(480, 100);
  for (int call = 0; call < 20; ++call) {
    session.getRecordedData(captured.data(), 960, 48000, 1, 2, 1);
  }
  pump.pumpPending();
  EXPECT_TRUE(listener->taps.empty());
  EXPECT_EQ(session.recordBufferSize(), 1600u);
}

struct Devices : RTCAudioSessionExternalAudioDeleagte {
  std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate>) override {
    return nullptr;
  }
  std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate>) override {
    return nullptr;
  }
};

TEST_F(AudioSessionExt, ExternalAudioLeavesThePlatformSessionAlone) {
  auto devices = std::make_shared<Devices>();
  session.setExternalAudioDelegate(devices);
  const auto before = session.configuration();
  auto changed = before;
  changed.sampleRate = 0;  // refused were it applied
  RTCAudioSessionError error{"kept", "as it was"};
  EXPECT_TRUE(session.setConfiguration(changed, true, &error));
  EXPECT_EQ(error.localizedDescription, "kept");
  EXPECT_EQ(session.configuration().sampleRate, before.sampleRate);
  EXPECT_TRUE(session.configureWebRTCSession(&error));
  EXPECT_TRUE(session.unconfigureWebRTCSession(&error));
  EXPECT_EQ(error.localizedDescription, "kept");
}

}  // namespace
