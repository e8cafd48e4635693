// The audio session's taps (record format, playout, mixed record and playout), their buffers,
// the mix, the engine's configuration of the session, and configuration while external audio is
// on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

// One tap callback with its samples copied, so a test can look at them after the block handed to
// the delegate is gone.
struct TappedCall {
  std::vector<uint8_t> bytes;
  int32_t sampleRate;
  int32_t channels;
  int32_t bitDepth;
  uint64_t timeStamp;  // 0 for the form without a time stamp
  bool timeStamped;
  int32_t audioType;
  std::thread::id thread;
};

// Records what the session's taps deliver. A block with a non-zero time stamp arrives twice, first
// through the untimed overload and then through the timed one, so counting all calls would count
// it double; blocks() keeps the untimed ones for that reason. Calls may come from an audio thread
// while the test reads, hence the mutex.
class TapRecorder : public RTCAudioSessionDelegate {
 public:
  void audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData& data, int32_t sampleRate,
                                int32_t channels, int32_t bitDepth, int32_t audioType) override {
    add({*data, sampleRate, channels, bitDepth, 0, false, audioType, std::this_thread::get_id()});
  }
  void audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData& data, int32_t sampleRate,
                                int32_t channels, int32_t bitDepth, uint64_t timeStamp,
                                int32_t audioType) override {
    add({*data, sampleRate, channels, bitDepth, timeStamp, true, audioType,
         std::this_thread::get_id()});
  }
  void audioSessionDidResetAudioUnit(RTCAudioSession&) override { ++resets; }
  void didAudioPlayPauseStart(RTCAudioSession&) override { ++pauseStarts; }
  void didAudioPlayPauseStop(RTCAudioSession&) override { ++pauseStops; }

  // The untimed calls, one per delivered block.
  std::vector<TappedCall> blocks() const {
    std::lock_guard lock(mutex_);
    std::vector<TappedCall> out;
    for (const auto& c : calls_) {
      if (!c.timeStamped) out.push_back(c);
    }
    return out;
  }
  std::vector<TappedCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  int resets = 0;
  int pauseStarts = 0;
  int pauseStops = 0;

 private:
  void add(TappedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<TappedCall> calls_;
};

// Switches external audio on by being set and alive; both factories return null, so no device is
// ever made.
class NoExternalDevices : public RTCAudioSessionExternalAudioDeleagte {
 public:
  std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate>) override {
    return nullptr;
  }
  std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate>) override {
    return nullptr;
  }
};

RTCAudioSessionConfiguration format(double rate, int64_t inputChannels, int64_t outputChannels) {
  RTCAudioSessionConfiguration c;
  c.sampleRate = rate;
  c.inputNumberOfChannels = inputChannels;
  c.outputNumberOfChannels = outputChannels;
  return c;
}

// Neighbouring samples differ by one, so a lost, repeated or shifted sample shows in a comparison.
// From the default first of 1, counts up to 32767 stay within int16_t.
std::vector<int16_t> ramp(size_t count, int16_t first = 1) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = int16_t(first + int16_t(i));
  return out;
}

// Copies through memcpy rather than reading the byte vector as int16_t. An odd last byte is
// dropped: 3 bytes give one sample.
std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The taps take a length in bytes, not samples: 480 samples are 960.
uint32_t bytes(const std::vector<int16_t>& samples) { return uint32_t(samples.size() * 2); }

// Runs against the process-wide session, so the fixture saves its configuration and TearDown puts
// it back. The platform format set here, 48 kHz with one output channel, fixes how much the tap
// buffers keep.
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
    // External audio goes off before the saved configuration is put back, because with it on
    // setConfiguration reports success and applies nothing.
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
  std::shared_ptr<TapRecorder> listener = std::make_shared<TapRecorder>();

 private:
  RTCAudioSessionConfiguration saved_;
};

TEST_F(AudioSessionExt, MixKeepsLoudSumsWithinSixteenBits) {
  struct Case {
    int16_t a, b, mixed;
  };
  // The expected values fit a + b - a * b / 32767, with the product term added instead when both
  // are negative, and the fraction cut toward zero. For 100 and 200 that is 300 - 0.61, so 299;
  // for 20000 and -20000 it is 0 + 12207.4, so 12207. Two samples of -32768 give -65536 +
  // 32769.00003, cut to -32766.
  for (const auto& c :
       {Case{32767, 32767, 32767}, Case{-32767, -32767, -32767}, Case{20000, -20000, 12207},
        Case{0, 1000, 1000}, Case{-1, -1, -1}, Case{-32768, -32768, -32766},
        Case{-32768, 32767, 32767}, Case{100, 200, 299}}) {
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
  // 9000 + 1000 samples pass the limit of 9600 by 400, so samples 0 to 399 are dropped and the
  // oldest one left is 400.
  session.appendBufferData(buffer, more.data(), more.size());
  ASSERT_EQ(buffer.size(), 9600u);
  EXPECT_EQ(buffer.front(), 400);
  EXPECT_EQ(buffer.back(), 9999);

  std::vector<int16_t> out(9601);
  // A fetch is all or nothing: asking for one sample more than is held, or passing no destination,
  // fails and removes nothing. A fetch that succeeds takes its samples off the front, here 400 to
  // 499.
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
  ASSERT_EQ(listener->blocks().size(), 1u);
  EXPECT_EQ(samplesOf(listener->blocks()[0].bytes), block);  // byte for byte
  EXPECT_EQ(listener->blocks()[0].audioType, 1000);

  // A block at another rate is converted: 441 samples at 44100 Hz become 480 at 48000 Hz.
  RTCAudioSessionConfiguration::setWebRTCConfiguration([] {
    auto c = RTCAudioSessionConfiguration::webRTCConfiguration();
    c.sampleRate = 48000;
    c.inputNumberOfChannels = 1;
    return c;
  }());
  // configureWebRTCSession refuses a thread that does not hold the configuration lock, and it is
  // this call that stores the new record format in the session.
  session.lockForConfiguration();
  session.configureWebRTCSession(nullptr);
  session.unlockForConfiguration();
  std::vector<int16_t> low(441, 1000);
  // 882 bytes are 441 mono samples, 10 ms at 44100 Hz; 10 ms at 48000 Hz are 480 samples, or 960
  // bytes.
  session.getRecordedData(low.data(), 882, 44100, 1, 2, 1);
  ASSERT_EQ(listener->blocks().size(), 2u);
  EXPECT_EQ(listener->blocks()[1].bytes.size(), 960u);
  EXPECT_EQ(listener->blocks()[1].sampleRate, 48000);
}

TEST_F(AudioSessionExt, MixedTapSendsBlocksOf1024OnTheMainQueue) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
  std::vector<int16_t> captured(480, 100), played(480, 50);
  // No playout yet: the captured samples go out unmixed once 2048 are buffered (fifth call).
  for (int call = 1; call <= 5; ++call) {
    // Four calls buffer 1920 samples, short of 2048; the fifth makes 2400, of which 1024 are sent
    // and 1376 stay.
    session.getRecordedData(captured.data(), 960, 48000, 1, 2, uint64_t(call));
    pump.pumpPending();
    EXPECT_EQ(listener->blocks().size(), call < 5 ? 0u : 1u) << call;
  }
  ASSERT_EQ(listener->blocks().size(), 1u);
  EXPECT_EQ(listener->blocks()[0].bytes.size(), 2048u);
  EXPECT_EQ(listener->blocks()[0].audioType, 1000);
  EXPECT_EQ(samplesOf(listener->blocks()[0].bytes), std::vector<int16_t>(1024, 100));
  // With played-out samples waiting, the next block is the mix; 1376 captured samples were
  // left, so it leaves with the second call after.
  for (int i = 0; i < 3; ++i) session.getPlayoutData(played.data(), 960, 48000, 1, 2);
  // The sixth call brings the captured samples to 1856, still short; the seventh makes 2336. The
  // 1440 played-out samples cover one block of 1024, which is enough for the mix although it is
  // under 2048.
  session.getRecordedData(captured.data(), 960, 48000, 1, 2, 6);
  pump.pumpPending();
  EXPECT_EQ(listener->blocks().size(), 1u);
  session.getRecordedData(captured.data(), 960, 48000, 1, 2, 7);
  pump.pumpPending();
  ASSERT_EQ(listener->blocks().size(), 2u);
  int16_t expected = 0;
  const int16_t a = 100, b = 50;
  RTCAudioSession::mixAudioWithBuffer1(&a, &b, &expected, 1);
  EXPECT_EQ(samplesOf(listener->blocks()[1].bytes), std::vector<int16_t>(1024, expected));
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
  EXPECT_TRUE(listener->blocks().empty());
  // Twenty calls bring 9600 samples, but the buffer keeps no more than 8000 * 0.2 = 1600, so the
  // 2048 a delivery waits for are never there. The limit follows the session's hardware rate, not
  // the 48000 passed with each block.
  EXPECT_EQ(session.recordBufferSize(), 1600u);
}

TEST_F(AudioSessionExt, ExternalAudioLeavesThePlatformSessionAlone) {
  // The session holds the delegate weakly, so this local must live to the end of the test for
  // external audio to stay on.
  auto devices = std::make_shared<NoExternalDevices>();
  session.setExternalAudioDelegate(devices);
  const auto before = session.configuration();
  auto changed = before;
  changed.sampleRate = 0;  // refused were it applied
  // The filled-in error would be cleared by a real configure call; finding it unchanged shows that
  // external audio returns before that.
  RTCAudioSessionError error{"kept", "as it was"};
  EXPECT_TRUE(session.setConfiguration(changed, true, &error));
  EXPECT_EQ(error.localizedDescription, "kept");
  EXPECT_EQ(session.configuration().sampleRate, before.sampleRate);
  EXPECT_TRUE(session.configureWebRTCSession(&error));
  EXPECT_TRUE(session.unconfigureWebRTCSession(&error));
  EXPECT_EQ(error.localizedDescription, "kept");
}

// Each test starts with the taps off, no external audio, empty tap buffers and the engine's
// record format of 48 kHz mono, on a session at 48 kHz with one output channel.
class AudioSessionExtTaps : public ::testing::Test {
 protected:
  void SetUp() override {
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    // External audio goes off and the input comes back before the format is set: with external
    // audio on the record format would not be stored, and without an input configuring fails.
    session.setExternalAudioDelegate({});
    session.setIsInputAvailable(true);
    useRecordFormat(format(48000, 1, 1));
    session.resetRecording();
    session.addDelegate(recorder);
  }
  void TearDown() override {
    session.removeDelegate(recorder);
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    session.setExternalAudioDelegate({});
    session.setIsInputAvailable(true);
  }

  // Goes through a full configure, as storing the engine's configuration alone does not change the
  // session's record format.
  void useRecordFormat(const RTCAudioSessionConfiguration& configuration) {
    RTCAudioSessionConfiguration::setWebRTCConfiguration(configuration);
    session.lockForConfiguration();
    RTCAudioSessionError error;
    ASSERT_TRUE(session.configureWebRTCSession(&error)) << error.localizedDescription;
    session.unlockForConfiguration();
  }

  // The default time stamp is not 0, so a captured block reaches the recorder in both forms unless
  // a test says otherwise.
  void capture(const std::vector<int16_t>& block, uint32_t rate = 48000, uint32_t channels = 1,
               uint64_t timeStamp = 77) {
    session.getRecordedData(block.data(), bytes(block), rate, channels, 2, timeStamp);
  }
  void play(const std::vector<int16_t>& block, uint32_t rate = 48000, uint32_t channels = 1) {
    session.getPlayoutData(block.data(), bytes(block), rate, channels, 2);
  }

  platform::MainQueuePump pump;
  RTCAudioSession& session = RTCAudioSession::sharedInstance();
  std::shared_ptr<TapRecorder> recorder = std::make_shared<TapRecorder>();
};

// ---- Tap buffers ----

TEST_F(AudioSessionExtTaps, TapBuffersKeepTwoHundredMillisecondsOfTheHardwareFormat) {
  struct Case {
    double rate;
    int64_t outputChannels;
    size_t limit;
  };
  // Each limit is rate * output channels / 5: 44100 / 5 = 8820 and 48000 * 2 / 5 = 19200.
  const Case cases[] = {{48000, 1, 9600}, {48000, 2, 19200}, {8000, 1, 1600}, {44100, 1, 8820}};
  for (const auto& c : cases) {
    RTCAudioSessionError error;
    ASSERT_TRUE(session.setConfiguration(format(c.rate, 1, c.outputChannels), &error));
    std::vector<int16_t> buffer;
    const auto block = ramp(30000);
    session.appendBufferData(buffer, block.data(), block.size());
    EXPECT_EQ(buffer.size(), c.limit) << c.rate << " Hz, " << c.outputChannels << " channels";
    EXPECT_TRUE(session.enoughBufferData(buffer, c.limit));
    EXPECT_FALSE(session.enoughBufferData(buffer, c.limit + 1));
  }
}

// ---- Capture and playout taps ----

TEST_F(AudioSessionExtTaps, RecordTapDeliversInTheRecordFormatOnTheCallingThread) {
  session.setAudioFrameType(RTCAudioFrameTypeRecord);
  const auto block = ramp(480);
  std::thread audioThread([&] { capture(block); });
  // Taken before the join, after which get_id() no longer names the thread.
  const auto audioThreadId = audioThread.get_id();
  audioThread.join();
  const auto blocks = recorder->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(samplesOf(blocks[0].bytes), block) << "byte for byte";
  EXPECT_EQ(blocks[0].sampleRate, 48000);
  EXPECT_EQ(blocks[0].channels, 1);
  EXPECT_EQ(blocks[0].bitDepth, 2);
  EXPECT_EQ(blocks[0].audioType, 1000);
  EXPECT_EQ(blocks[0].thread, audioThreadId);
}

TEST_F(AudioSessionExtTaps, RecordTapConvertsOtherFormats) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint32_t channels;
    size_t samples;
    size_t deliveredBytes;  // 0: nothing delivered
  };
  // Frame counts decide the size: 882 stereo samples are 441 frames, remixed to 441 mono samples
  // and resampled to 480, so 960 bytes. In the last case 100000 * 48000 is 4,800,000,000, past the
  // 4,294,967,295 that 32 bits hold; the right count is 108843 samples, cut from 108843.5, hence
  // 217686 bytes.
  const Case cases[] = {
      {"44.1 kHz mono", 44100, 1, 441, 960},
      {"16 kHz mono", 16000, 1, 160, 960},
      {"48 kHz stereo, remixed to mono", 48000, 2, 960, 960},
      {"44.1 kHz stereo, remixed and resampled", 44100, 2, 882, 960},
      {"four channels cannot be converted", 48000, 4, 1920, 0},
      {"a block whose length times the rate passes 32 bits", 44100, 1, 100000, 217686},
  };
  session.setAudioFrameType(RTCAudioFrameTypeRecord);
  for (const auto& c : cases) {
    auto before = recorder->blocks().size();
    capture(std::vector<int16_t>(c.samples, 1000), c.rate, c.channels);
    const auto blocks = recorder->blocks();
    // The recorder gathers blocks over all cases, so each case is judged by what it adds to
    // before.
    if (c.deliveredBytes == 0) {
      EXPECT_EQ(blocks.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(blocks.size(), before + 1) << c.name;
    EXPECT_EQ(blocks.back().bytes.size(), c.deliveredBytes) << c.name;
    EXPECT_EQ(blocks.back().sampleRate, 48000) << c.name;
    EXPECT_EQ(blocks.back().channels, 1) << c.name;
  }
}

TEST_F(AudioSessionExtTaps, MissingOrPartialSamplesAreNotRead) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordAndPlayout);
  session.getRecordedData(nullptr, 960, 48000, 1, 2, 1);
  session.getPlayoutData(nullptr, 960, 48000, 1, 2);
  const int16_t one = 5;
  session.getRecordedData(&one, 1, 48000, 1, 2, 1);
  EXPECT_TRUE(recorder->calls().empty()) << "no block, or less than one sample";
  // Three bytes hold one whole sample, and only one sample exists behind the pointer. The time
  // stamp of 0 keeps the call to the untimed form.
  session.getRecordedData(&one, 3, 48000, 1, 2, 0);
  const auto blocks = recorder->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes.size(), 2u) << "the odd byte is not read";
}

TEST_F(AudioSessionExtTaps, StereoRemixAveragesThePairs) {
  useRecordFormat(format(48000, 1, 1));
  session.setAudioFrameType(RTCAudioFrameTypeRecord);
  // Two frames: (100 + 300) / 2 = 200 and (-50 - 150) / 2 = -100.
  capture({100, 300, -50, -150}, 48000, 2);
  const auto blocks = recorder->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(samplesOf(blocks[0].bytes), (std::vector<int16_t>{200, -100}));
}

TEST_F(AudioSessionExtTaps, EachFrameTypeTapsItsSides) {
  struct Case {
    int64_t type;
    size_t recordBlocks;
    size_t playoutBlocks;
  };
  const Case cases[] = {{1000, 1, 0}, {1001, 0, 1}, {1002, 1, 1}, {1004, 0, 0},
                        {0, 0, 0},    {999, 0, 0},  {1005, 0, 0}};
  for (const auto& c : cases) {
    // A fresh recorder for each type starts its counts at zero, and the fixture's own is taken
    // off. Later rounds, and TearDown, remove it again although it is no longer registered, so
    // such a removal must do nothing.
    auto local = std::make_shared<TapRecorder>();
    session.removeDelegate(recorder);
    session.addDelegate(local);
    session.setAudioFrameType(c.type);
    capture(ramp(480));
    play(ramp(480));
    size_t records = 0, playouts = 0;
    for (const auto& b : local->blocks()) (b.audioType == 1000 ? records : playouts)++;
    EXPECT_EQ(records, c.recordBlocks) << "type " << c.type;
    EXPECT_EQ(playouts, c.playoutBlocks) << "type " << c.type;
    session.removeDelegate(local);
  }
}

TEST_F(AudioSessionExtTaps, OnlyTimeStampedBlocksReachTheTimeStampedForm) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordAndPlayout);
  capture(ramp(480), 48000, 1, 1234);
  play(ramp(480));
  capture(ramp(480), 48000, 1, 0);
  const auto calls = recorder->calls();
  // The first capture makes two calls, untimed then timed; the playout and the capture with time 0
  // make one each, 2 + 1 + 1.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].timeStamped);
  EXPECT_TRUE(calls[1].timeStamped);
  EXPECT_EQ(calls[1].timeStamp, 1234u);
  EXPECT_EQ(calls[2].audioType, 1001) << "the played-out block, once";
  EXPECT_FALSE(calls[2].timeStamped);
  EXPECT_EQ(calls[3].audioType, 1000) << "a capture without time, once";
  EXPECT_FALSE(calls[3].timeStamped);
}

TEST_F(AudioSessionExtTaps, PlayoutTapDeliversTheBlockUnchanged) {
  session.setAudioFrameType(RTCAudioFrameTypePlayout);
  const auto block = ramp(882);
  play(block, 44100, 2);
  const auto blocks = recorder->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(samplesOf(blocks[0].bytes), block);
  EXPECT_EQ(blocks[0].sampleRate, 44100);
  EXPECT_EQ(blocks[0].channels, 2);
  EXPECT_EQ(blocks[0].audioType, 1001);
}

// ---- The mixing tap ----

TEST_F(AudioSessionExtTaps, MixingTapWaitsForTwoBlocksAndSendsOneAtATimeOnTheMainQueue) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
  std::vector<size_t> deliveredAfterCall;
  for (int call = 1; call <= 10; ++call) {
    const size_t before = recorder->blocks().size();
    // Each ramp goes on where the last one ended, call 1 covering 480 to 959 and call 2 starting
    // at 960, so the first block must be 480 to 1503 with no gap at the call borders.
    capture(ramp(480, int16_t(call * 480)), 48000, 1, uint64_t(call));
    EXPECT_EQ(recorder->blocks().size(), before) << "only the main queue delivers";
    pump.pumpPending();
    const size_t now = recorder->blocks().size();
    // The fifth call leaves 1376 samples behind, so the next block comes with the seventh (2336
    // buffered) and, with 1312 left, another with the ninth (2272).
    EXPECT_LE(now - before, 1u) << "call " << call;
    if (now > before) deliveredAfterCall.push_back(size_t(call));
  }
  ASSERT_FALSE(deliveredAfterCall.empty());
  EXPECT_EQ(deliveredAfterCall.front(), 5u);
  const auto blocks = recorder->blocks();
  EXPECT_EQ(blocks[0].thread, std::this_thread::get_id());
  EXPECT_EQ(blocks[0].bytes.size(), 2048u);
  EXPECT_EQ(blocks[0].audioType, 1000);
  EXPECT_EQ(blocks[0].sampleRate, 48000);
  const auto timed = recorder->calls();
  EXPECT_EQ(timed[1].timeStamp, 5u) << "the time of the call that completed the block";
  // No playout yet: the oldest captured samples, unmixed.
  EXPECT_EQ(samplesOf(blocks[0].bytes), ramp(1024, 480));
}

TEST_F(AudioSessionExtTaps, MixingTapMixesCapturedWithPlayedOut) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
  // Played out first so that it waits when the fifth capture takes the buffer to 2400 samples and
  // a block leaves. Opposite signs add to 0, but the mix adds 20000 * 20000 / 32767 = 12207.4, cut
  // to 12207.
  play(std::vector<int16_t>(1024, 20000));
  for (int i = 0; i < 5; ++i) capture(std::vector<int16_t>(480, -20000));
  pump.pumpPending();
  const auto blocks = recorder->blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(samplesOf(blocks[0].bytes), std::vector<int16_t>(1024, 12207));
}

TEST_F(AudioSessionExtTaps, MixingTapStartsAfreshAfterResetRecording) {
  session.setAudioFrameType(RTCAudioFrameTypeRecordPlayoutMix);
  for (int i = 0; i < 4; ++i) capture(ramp(480));
  session.resetRecording();
  // Without the reset this fifth block would make 2400 samples and send one; after it just 480 are
  // waiting.
  capture(ramp(480));
  pump.pumpPending();
  EXPECT_TRUE(recorder->blocks().empty());
}

// ---- Configuration ----

TEST_F(AudioSessionExtTaps, ConfigureWebRTCSessionStoresTheRecordFormatAndActivates) {
  platform::test::LogCapture log;
  RTCAudioSessionConfiguration::setWebRTCConfiguration(format(16000, 2, 2));
  session.lockForConfiguration();
  // Filled beforehand to show that a successful call clears what an earlier one left.
  RTCAudioSessionError error{"stale", "stale"};
  EXPECT_TRUE(session.configureWebRTCSession(&error));
  EXPECT_TRUE(error.localizedDescription.empty()) << "cleared on entry";
  EXPECT_TRUE(session.isActive());
  EXPECT_EQ(session.recordSample(), 16000u);
  EXPECT_EQ(session.recordChannel(), 2u);
  EXPECT_TRUE(session.unconfigureWebRTCSession(&error));
  EXPECT_FALSE(session.isActive());
  session.unlockForConfiguration();
  EXPECT_TRUE(log.contains("Configuring audio session for WebRTC."));
  EXPECT_TRUE(log.contains("Unconfiguring audio session for WebRTC."));
}

TEST_F(AudioSessionExtTaps, ConfigureWebRTCSessionRefusesWithoutTheLockOrAnInput) {
  platform::test::LogCapture log;
  RTCAudioSessionError error;
  EXPECT_FALSE(session.configureWebRTCSession(&error)) << "lock not held";
  EXPECT_FALSE(error.localizedDescription.empty());
  // The thread may run before or after the lock is taken below. It is refused either way, since it
  // never holds the lock itself.
  std::thread other([&] {
    RTCAudioSessionError e;
    EXPECT_FALSE(session.unconfigureWebRTCSession(&e)) << "held by another thread";
  });
  session.lockForConfiguration();
  other.join();
  session.setIsInputAvailable(false);
  EXPECT_FALSE(session.configureWebRTCSession(&error));
  EXPECT_EQ(error.localizedDescription, "No input path.");
  EXPECT_FALSE(session.isActive()) << "unconfigured again";
  session.unlockForConfiguration();
  EXPECT_TRUE(log.contains("No audio input path is available!", platform::log::Level::Error));
}

TEST_F(AudioSessionExtTaps, OnlyTheHolderReleasesTheConfigurationLock) {
  session.lockForConfiguration();
  session.lockForConfiguration();
  std::thread other([&] {
    session.unlockForConfiguration();
    // isLockedForConfiguration answers for the calling thread, so it is false here while the main
    // thread holds the lock twice.
    EXPECT_FALSE(session.isLockedForConfiguration());
  });
  other.join();
  EXPECT_TRUE(session.isLockedForConfiguration()) << "another thread's unlock is ignored";
  session.unlockForConfiguration();
  EXPECT_TRUE(session.isLockedForConfiguration()) << "locked twice, released once";
  session.unlockForConfiguration();
  EXPECT_FALSE(session.isLockedForConfiguration());
  // A level left over would make this thread block in lockForConfiguration and the join never
  // return.
  std::thread taker([&] {
    session.lockForConfiguration();
    EXPECT_TRUE(session.isLockedForConfiguration());
    session.unlockForConfiguration();
  });
  taker.join();
}

TEST_F(AudioSessionExtTaps, ExternalAudioNeedsNoLockAndStoresNoRecordFormat) {
  auto external = std::make_shared<NoExternalDevices>();
  session.setExternalAudioDelegate(external);
  ASSERT_TRUE(session.enableExternalAudio());
  const auto before = session.configuration();
  const bool wasActive = session.isActive();

  RTCAudioSessionError error{"kept", "as it was"};
  // The rate and the activity both differ from the present state, so either would show if applied;
  // !wasActive would flip the session's activity.
  EXPECT_TRUE(session.setConfiguration(format(8000, 2, 2), !wasActive, &error));
  EXPECT_TRUE(session.setConfiguration(format(8000, 2, 2), &error));
  RTCAudioSessionConfiguration invalid;
  invalid.category.clear();
  EXPECT_TRUE(session.setConfiguration(invalid, &error)) << "not even looked at";
  EXPECT_EQ(error.localizedDescription, "kept");
  EXPECT_EQ(session.configuration().sampleRate, before.sampleRate);
  EXPECT_EQ(session.isActive(), wasActive);

  // Goes into the engine-wide configuration, yet recordSample() and recordChannel() keep the 48000
  // and 1 from SetUp, as configuring returns early. The next SetUp sets the engine's configuration
  // again.
  RTCAudioSessionConfiguration::setWebRTCConfiguration(format(16000, 2, 2));
  EXPECT_TRUE(session.configureWebRTCSession(&error)) << "no lock needed either";
  EXPECT_TRUE(session.unconfigureWebRTCSession(&error));
  EXPECT_EQ(error.localizedDescription, "kept");
  EXPECT_EQ(session.recordSample(), 48000u) << "record format not stored";
  EXPECT_EQ(session.recordChannel(), 1u);
  EXPECT_EQ(session.isActive(), wasActive);

  external.reset();
  EXPECT_FALSE(session.enableExternalAudio()) << "held weakly";
}

// ---- Notifications ----

TEST_F(AudioSessionExtTaps, NotificationsReachEveryLiveDelegate) {
  auto second = std::make_shared<TapRecorder>();
  auto gone = std::make_shared<TapRecorder>();
  session.addDelegate(second);
  session.addDelegate(gone);
  // The test's last reference goes while the recorder is still registered, so the session has to
  // skip it and still reach the other two.
  gone.reset();
  EXPECT_TRUE(session.resetAudioUnit());
  session.notifyPlayPauseStart();
  session.notifyPlayPauseStop();
  session.notifyPlayPauseStop();
  for (const auto& d : {recorder, second}) {
    EXPECT_EQ(d->resets, 1);
    EXPECT_EQ(d->pauseStarts, 1);
    EXPECT_EQ(d->pauseStops, 2);
  }
  session.removeDelegate(second);
}

TEST_F(AudioSessionExtTaps, ADelegateAddedAgainHearsEachNotificationOnce) {
  // SetUp has already registered recorder, so these are a second and a third try.
  session.addDelegate(recorder);
  session.addDelegate(recorder);
  session.notifyPlayPauseStart();
  EXPECT_EQ(recorder->pauseStarts, 1);
  // One removal is enough: no second registration is left behind.
  session.removeDelegate(recorder);
  session.notifyPlayPauseStart();
  EXPECT_EQ(recorder->pauseStarts, 1);
}

}  // namespace
