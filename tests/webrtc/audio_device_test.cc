// The audio device: per-direction set-up, start and stop, the deferred start of recording, the
// capture and playout paths with their mute flags and external processor, the raw-audio taps,
// playout pause detection, local capture off and resets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/webrtc/field_trial.h"
#include "tests/webrtc/audio_device_fixture.h"
#include "webrtc/system_wrappers/metrics.h"

namespace audio_device_test {
namespace {

using webrtc::AudioDeviceIOS;
using webrtc::AudioUnitImp;
using Strings = std::vector<std::string>;

using AudioDevice = AudioDeviceTest;

// Brings up one direction from nothing to a running unit and back. The device's state is checked
// after each step, since InitPlayout already yields an initialised unit and StartPlayout only has
// to start it.
TEST_F(AudioDevice, PlayoutAloneStartsOnlyThePlayer) {
  ASSERT_EQ(adm->InitPlayout(), 0);
  EXPECT_TRUE(adm->PlayoutIsInitialized());
  EXPECT_FALSE(adm->RecordingIsInitialized());
  EXPECT_EQ(device().UnitState(), AudioUnitImp::kInitialized);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_TRUE(adm->Playing());
  EXPECT_EQ(device().UnitState(), AudioUnitImp::kStarted);
  // The log is read once for InitPlayout and StartPlayout together. Both devices are uninitialised
  // first, even on a fresh unit, but no record:init or record:start may follow, because recording
  // was not asked for.
  EXPECT_EQ(devices->calls.take(),
            (Strings{"record:uninit", "player:uninit", "player:init:48000", "player:start"}));

  ASSERT_EQ(adm->StopPlayout(), 0);
  EXPECT_FALSE(adm->Playing());
  EXPECT_FALSE(adm->PlayoutIsInitialized());
  // An empty UnitState() means that there is no unit at all, not that one is stopped: with the
  // last direction gone the device gives its unit up.
  EXPECT_FALSE(device().UnitState());
  EXPECT_EQ(devices->calls.take(), (Strings{"player:stop", "record:uninit", "player:uninit"}));
}

TEST_F(AudioDevice, RecordingStartsItsUnitOnly800MsLater) {
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  // Empties the log, so that the lists below hold only what recording causes.
  devices->calls.take();
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  EXPECT_TRUE(adm->Recording());
  // One millisecond short of the deferral. Recording() is already true by now, yet no device call
  // has been made.
  advance(AudioDeviceIOS::kDeferredRecordStartMs - 1);
  EXPECT_TRUE(devices->calls.take().empty());
  advance(1);
  // The input cannot join a running unit, so the deferred start restarts the whole of it, playout
  // included. There is no record:stop in the list because only the player had been started until
  // then.
  EXPECT_EQ(devices->calls.take(),
            (Strings{"player:stop", "record:uninit", "player:uninit", "record:init:48000:1",
                     "player:init:48000", "record:start", "player:start"}));
}

TEST_F(AudioDevice, StoppingOneDirectionKeepsTheUnitForTheOther) {
  startBoth();
  ASSERT_EQ(adm->StopPlayout(), 0);
  EXPECT_TRUE(devices->calls.take().empty());
  EXPECT_EQ(device().UnitState(), AudioUnitImp::kStarted);
  // Capture goes on; playout callbacks get silence, flagged.
  ASSERT_EQ(devices->capture(480), noErr);
  EXPECT_EQ(transport->chunks().size(), 1u);
  uint32_t flags = 0;
  // The flags start at zero, so the silence bit tested below can only have been set by the playout
  // callback.
  EXPECT_EQ(devices->play(480, &flags), std::vector<int16_t>(480, 0));
  EXPECT_EQ(flags & kAudioUnitRenderAction_OutputIsSilence, kAudioUnitRenderAction_OutputIsSilence);

  // With the second direction stopped the unit goes too. player:stop appears only now, because
  // StopPlayout above left the player running inside the shared unit.
  ASSERT_EQ(adm->StopRecording(), 0);
  EXPECT_FALSE(device().UnitState());
  EXPECT_EQ(devices->calls.take(),
            (Strings{"record:stop", "player:stop", "record:uninit", "player:uninit"}));
}

TEST_F(AudioDevice, RecordingStoppedBeforeItsDeferredStartStillRestartsWithInput) {
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  // Stopping does not cancel the deferred start. Playout keeps the unit alive, so when the time is
  // up the restart goes ahead and still includes the record device.
  ASSERT_EQ(adm->StopRecording(), 0);
  devices->calls.take();
  advance(AudioDeviceIOS::kDeferredRecordStartMs);
  EXPECT_EQ(devices->calls.count("record:start"), 1u);
  // The capture callbacks that follow deliver silence.
  ASSERT_EQ(devices->capture(480), noErr);
  // The block does reach the engine, but as zeros: the recorder numbers its samples from 1, so a
  // sample that slipped through would show.
  ASSERT_EQ(transport->chunks().size(), 1u);
  EXPECT_EQ(transport->chunks()[0], std::vector<int16_t>(480, 0));
}

TEST_F(AudioDevice, FailedSetUpLeavesBothDirectionsOff) {
  session.setExternalAudioDelegate({});  // the platform unit without a backend cannot be made
  EXPECT_EQ(adm->InitPlayout(), -1);
  EXPECT_EQ(adm->InitRecording(), -1);
  EXPECT_FALSE(adm->PlayoutIsInitialized());
  EXPECT_FALSE(adm->RecordingIsInitialized());
  EXPECT_FALSE(device().UnitState());
  // A start without a successful InitPlayout is refused, and Playing() must not report the
  // attempt.
  EXPECT_EQ(adm->StartPlayout(), -1);
  EXPECT_FALSE(adm->Playing());
}

// ---- Capture and playout paths ----

TEST_F(AudioDevice, CapturedBlocksReachTheVoiceEngineInTenMillisecondChunks) {
  startBoth();
  // 256-frame blocks: a chunk leaves whenever 480 samples have gathered.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(devices->capture(256), noErr);
  const auto chunks = transport->chunks();
  // The first block leaves nothing to send; after the second 512 samples are held, one chunk of
  // 480 goes and 32 stay for the next. After 15 blocks nothing is left over.
  ASSERT_EQ(chunks.size(), 8u);  // 15 × 256 = 3840 = 8 × 480
  EXPECT_EQ(transport->rate(), 48000);
  for (size_t c = 0; c < chunks.size(); ++c) {
    ASSERT_EQ(chunks[c].size(), 480u);
    // The recorder numbers its samples across blocks, so chunk 1 must begin with 481 and chunk 7
    // end with 3840. A sample lost, doubled or out of order at a block border breaks the sequence.
    for (size_t i = 0; i < 480; ++i) ASSERT_EQ(chunks[c][i], int16_t(c * 480 + i + 1));
  }
}

TEST_F(AudioDevice, PlayoutIsServedFromTenMillisecondRequests) {
  startBoth();
  std::vector<int16_t> played;
  for (int i = 0; i < 3; ++i) {
    // The first block takes 320 of the first chunk and leaves 160. The second uses those and asks
    // for another chunk, which leaves 320, just what the third block needs.
    const auto block = devices->play(320);
    played.insert(played.end(), block.begin(), block.end());
  }
  EXPECT_EQ(transport->requests(), 2);  // 960 samples from two 480-sample chunks
  // The transport numbers its samples across requests, so the played samples must run from 1 to
  // 960 without a break at 480.
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], int16_t(i + 1));
}

TEST_F(AudioDevice, MuteFlagsSilenceTheirDirectionOnly) {
  startBoth();
  session.setIsMicphoneMute(true);
  devices->capture(480);
  // A muted microphone still yields a chunk, filled with zeros, so the engine keeps its supply of
  // 10 ms blocks. The playout block that follows must not be silenced by the same flag.
  EXPECT_EQ(transport->chunks().back(), std::vector<int16_t>(480, 0));
  EXPECT_NE(devices->play(480), std::vector<int16_t>(480, 0));
  session.setIsMicphoneMute(false);

  session.setIsAudioSpeakerMute(true);
  EXPECT_EQ(devices->play(480), std::vector<int16_t>(480, 0));
  const int requests = transport->requests();
  devices->play(480);
  EXPECT_EQ(transport->requests(), requests + 1);  // the engine's audio is consumed all the same
  devices->capture(480);
  EXPECT_NE(transport->chunks().back(), std::vector<int16_t>(480, 0));
}

TEST_F(AudioDevice, RenderFailureDeliversNothingAndReachesTheRecordDevice) {
  startBoth();
  devices->record->renderStatus = -50;
  // The status of the failed render has to come back out of the capture call unchanged, which is
  // how the record device learns of it.
  EXPECT_EQ(devices->capture(480), -50);
  EXPECT_TRUE(transport->chunks().empty());
}

// A processor of captured audio: negates in place, into malloc'd storage, or drops the block.
class NegatingProcess : public RTCExternalAudioProcessDevice {
 public:
  // InPlace returns the input's own storage, Copy a fresh allocation for each block that this
  // class does not keep hold of, and Drop leaves the output untouched.
  enum Mode { InPlace, Copy, Drop };
  explicit NegatingProcess(Mode mode) : mode_(mode) {}
  bool initializeExternalFormat(const AudioStreamBasicDescription* format) override {
    rate = format->sampleRate;
    return true;
  }
  void processBuffer(const AudioBuffer* in, AudioBuffer* out) override {
    ++calls;
    // The output buffer stays as the caller prepared it, and that is what marks the block as
    // dropped.
    if (mode_ == Drop) return;
    auto* src = static_cast<int16_t*>(in->data);
    auto* dst = mode_ == InPlace ? src : static_cast<int16_t*>(std::malloc(in->dataByteSize));
    // The size is in bytes and the samples are 16 bits wide, hence the halving: 960 bytes are 480
    // samples.
    for (size_t i = 0; i < in->dataByteSize / 2; ++i) dst[i] = int16_t(-src[i]);
    *out = {in->numberChannels, in->dataByteSize, dst};
  }
  double rate = 0;
  int calls = 0;

 private:
  Mode mode_;
};

class ProcessSupplier : public RTCAudioSessionExternalAudioProcessDeleagte {
 public:
  std::shared_ptr<RTCExternalAudioProcessDevice> createExternalProcess() override {
    return process;
  }
  // Set anew for each case. The test keeps reaching the processor through it to read the rate and
  // the number of calls.
  std::shared_ptr<NegatingProcess> process;
};

TEST_F(AudioDevice, ExternalProcessorReplacesOrDropsCapturedBlocks) {
  struct Case {
    NegatingProcess::Mode mode;
    bool delivered;
  };
  for (const auto& c : {Case{NegatingProcess::InPlace, true}, Case{NegatingProcess::Copy, true},
                        Case{NegatingProcess::Drop, false}}) {
    auto supplier = std::make_shared<ProcessSupplier>();
    supplier->process = std::make_shared<NegatingProcess>(c.mode);
    // The supplier is in place before the module is created, so that set-up finds this case's
    // processor whenever it asks for one.
    session.setExternalAudioProcessDelegate(supplier);
    adm = std::make_unique<webrtc::AudioDeviceModuleIOS>();
    transport = std::make_shared<TestTransport>();
    adm->RegisterAudioCallback(transport);
    ASSERT_EQ(adm->Init(), 0);
    startBoth();
    EXPECT_EQ(supplier->process->rate, 48000);
    devices->capture(480);
    EXPECT_EQ(supplier->process->calls, 1);
    if (c.delivered) {
      ASSERT_EQ(transport->chunks().size(), 1u);
      // The captured block holds 1 to 480, so its first and last samples must arrive as -1 and
      // -480. Checking both ends shows that the whole block was replaced.
      EXPECT_EQ(transport->chunks()[0][0], -1);
      EXPECT_EQ(transport->chunks()[0][479], -480);
    } else {
      EXPECT_TRUE(transport->chunks().empty());
    }
    // Muted, the processor is not asked and zeros go on.
    session.setIsMicphoneMute(true);
    devices->capture(480);
    EXPECT_EQ(supplier->process->calls, 1);
    session.setIsMicphoneMute(false);
    // The module goes before the delegate is cleared, so no device is running while the supplier
    // changes between cases.
    adm.reset();
    session.setExternalAudioProcessDelegate({});
  }
}

// ---- Taps ----

using AudioTap = AudioDeviceTest;

TEST_F(AudioTap, FrameTypeChoosesWhichBlocksAreTapped) {
  auto listener = std::make_shared<TapListener>();
  session.addDelegate(listener);
  startBoth();
  struct Case {
    int64_t type;
    std::vector<int32_t> audioTypes;  // of one capture, then one playout block
  };
  // 1000 taps captured blocks, 1001 played-out ones and 1002 both. Any other value, here 1004 and
  // 0, taps nothing.
  const Case cases[] = {{1000, {1000}}, {1001, {1001}}, {1002, {1000, 1001}}, {1004, {}}, {0, {}}};
  for (const auto& c : cases) {
    session.setAudioFrameType(c.type);
    listener->taps.clear();
    listener->stamps.clear();
    devices->capture(480);
    devices->play(480);
    std::vector<int32_t> types;
    for (const auto& t : listener->taps) {
      types.push_back(t.type);
      // 480 mono frames of two bytes each make 960 bytes; the bits field likewise holds 2, the
      // bytes per sample.
      EXPECT_EQ(t.bytes, 960u);
      EXPECT_EQ(t.rate, 48000);
      EXPECT_EQ(t.channels, 1);
      EXPECT_EQ(t.bits, 2);
    }
    EXPECT_EQ(types, c.audioTypes) << c.type;
    // Only captured blocks carry the capture time.
    const bool captured = c.type == 1000 || c.type == 1002;
    // The stamp can be compared exactly because the clock is moved by hand and stands still
    // between the capture and this line.
    EXPECT_EQ(listener->stamps, captured
                                    ? std::vector<uint64_t>{uint64_t(pump.clock().wallMillis())}
                                    : std::vector<uint64_t>{})
        << c.type;
  }
  session.removeDelegate(listener);
}

// ---- Pause detection ----

struct PauseListener : RTCAudioSessionDelegate {
  void didAudioPlayPauseStart(RTCAudioSession&) override { calls.add("pause-start"); }
  void didAudioPlayPauseStop(RTCAudioSession&) override { calls.add("pause-stop"); }
  Calls calls;
};

TEST_F(AudioDevice, PlayoutPauseIsReportedAfter200MsAndEndsWithTheNextCallback) {
  auto listener = std::make_shared<PauseListener>();
  session.addDelegate(listener);
  startBoth();
  advance(20);
  devices->play(480);  // the last callback before the pause
  // The checks fall 20, 40 and so on up to 200 ms after the callback. At exactly 200 ms nothing
  // may be reported yet, since the limit has to be exceeded.
  for (int t = 0; t < 200; t += 20) {
    advance(20);
    EXPECT_TRUE(listener->calls.take().empty()) << t;
  }
  advance(20);  // the first check more than 200 ms after the callback
  EXPECT_EQ(listener->calls.take(), Strings{"pause-start"});
  advance(100);
  EXPECT_TRUE(listener->calls.take().empty());  // once per pause
  devices->play(480);
  advance(20);
  EXPECT_EQ(listener->calls.take(), Strings{"pause-stop"});
  session.removeDelegate(listener);
}

TEST_F(AudioDevice, NoPauseIsReportedBeforeTheFirstPlayoutCallback) {
  auto listener = std::make_shared<PauseListener>();
  session.addDelegate(listener);
  startBoth();
  // Together with the loop below this makes 700 ms without a callback, far beyond the 200 ms
  // limit. Until a first callback has come there is no time to measure a pause from.
  advance(400);
  for (int t = 0; t < 300; t += 20) advance(20);
  EXPECT_TRUE(listener->calls.take().empty());
  session.removeDelegate(listener);
}

// ---- Playout glitches ----

struct GlitchListener : RTCAudioSessionDelegate {
  void audioSessionDidDetectPlayoutGlitch(RTCAudioSession&, int64_t total) override {
    calls.add(std::to_string(total));
  }
  Calls calls;
};

TEST_F(AudioDevice, LatePlayoutCallbacksAreCountedAsGlitchesUnlessExplained) {
  struct Case {
    const char* name;
    int gapMs;
    // Time from the volume change to the late callback, the gap included.
    std::optional<int> volumeChangedMsBefore;
    bool interrupted;
    bool glitch;
  };
  // The I/O buffer is 20 ms: a gap above 32 ms is a glitch, one above 120 ms a device switch.
  const Case cases[] = {
      {"late", 33, std::nullopt, false, true},
      {"at the threshold", 32, std::nullopt, false, false},
      {"device switch", 121, std::nullopt, false, false},
      {"just after a volume change", 40, 1000, false, false},
      {"long after a volume change", 40, 2500, false, true},
      {"interrupted", 40, std::nullopt, true, false},
  };
  auto listener = std::make_shared<GlitchListener>();
  session.addDelegate(listener);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webrtc::metrics::Reset();
    // A new module for each case starts its glitch count at zero, so the reported total is 1
    // whenever a glitch is found.
    adm = std::make_unique<webrtc::AudioDeviceModuleIOS>();
    adm->RegisterAudioCallback(transport);
    ASSERT_EQ(adm->Init(), 0);
    startBoth();
    // 960 frames at 48 kHz are the 20 ms on which the limits in the table rest.
    ASSERT_EQ(device().GetPlayoutAudioParameters().framesPerBuffer, 960u);
    if (c.volumeChangedMsBefore) {
      device().OnChangedOutputVolume();
      flushDevice();
      // The gap is still to come and counts towards the total: for 1000 and 40, 960 ms pass here
      // and the other 40 between the two callbacks.
      advance(*c.volumeChangedMsBefore - c.gapMs);
    }
    if (c.interrupted) device().OnInterruptionBegin();
    // The interruption must have been handled on the device's thread before the callbacks begin,
    // or the gap would be judged without it.
    flushDevice();
    devices->play(480);  // a first callback: its sample time is its frame count
    advance(c.gapMs);
    // The sample time 960 differs from the 480 frames asked for, so this block is not taken for a
    // first callback and its delay is examined.
    devices->play(480, nullptr, 960);
    flushDevice();
    EXPECT_EQ(listener->calls.take(), c.glitch ? Strings{"1"} : Strings{});
    // Stopping playout counts the callbacks per glitch: two callbacks, one glitch or none.
    ASSERT_EQ(adm->StopPlayout(), 0);
    // Two callbacks divided by one glitch give 2. Without a glitch there is nothing to divide by
    // and the sample is 100000. The 1 is the number of samples recorded.
    EXPECT_EQ(webrtc::metrics::Samples("WebRTC.Audio.AveragePlayoutCallbacksBetweenGlitches"),
              (std::map<int, int>{{c.glitch ? 2 : 100000, 1}}));
  }
  session.removeDelegate(listener);
  webrtc::metrics::Reset();
}

// ---- Local capture off, resets ----

TEST_F(AudioDevice, LocalCaptureOffFeedsSilenceAndComesBackAfterTheDeferredStart) {
  startBoth();
  session.setDisableAudioLocalCapture(true);
  devices->capture(480);
  // The rebuild runs on the device's thread and has to be finished before the calls are read.
  flushDevice();
  // A new unit (new devices) runs for output only, and the engine gets 1024 silent frames
  // every 40 ms.
  EXPECT_EQ(devices->calls.take(),
            (Strings{"record:stop", "player:stop", "record:uninit", "player:uninit",
                     "record:uninit", "player:uninit", "player:init:48000", "player:start"}));
  EXPECT_TRUE(adm->Playing());
  // Recording() turns false although nobody called StopRecording, while playout carries on in the
  // new unit.
  EXPECT_FALSE(adm->Recording());
  // The feed's first run, which the new unit started, delivers and schedules the next run on
  // the manual clock: it must be over before the clock moves, or the next run falls a period
  // late.
  flush(device().captureOffQueue());
  const size_t before = transport->chunks().size();
  advance(AudioDeviceIOS::kCaptureOffFeedMs);
  advance(AudioDeviceIOS::kCaptureOffFeedMs);
  const auto chunks = transport->chunks();
  // The two periods bring 2048 frames, and four chunks take 1920 of them. The bound is a minimum
  // because samples left from earlier runs may complete a further chunk.
  ASSERT_GE(chunks.size(), before + 4);  // 2 × 1024 frames ≥ 4 chunks of 480
  for (size_t i = before; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i], std::vector<int16_t>(480, 0));
  }

  session.setDisableAudioLocalCapture(false);
  advance(AudioDeviceIOS::kCaptureOffFeedMs);  // the feed's next run sees the flag and leaves
  EXPECT_TRUE(adm->Recording());
  EXPECT_TRUE(adm->Playing());
  // Discards the calls made while coming back, so that the count below covers only the deferred
  // start.
  devices->calls.take();
  advance(AudioDeviceIOS::kDeferredRecordStartMs);
  EXPECT_EQ(devices->calls.count("record:start"), 1u);
  // The count is taken after the deferred start. Three more periods must add nothing to it,
  // otherwise fed silence would mix with the captured audio.
  const size_t fed = transport->chunks().size();
  advance(AudioDeviceIOS::kCaptureOffFeedMs * 3);
  EXPECT_EQ(transport->chunks().size(), fed);  // the feed has stopped
  devices->capture(480);
  EXPECT_NE(transport->chunks().back(), std::vector<int16_t>(480, 0));
}

TEST_F(AudioDevice, ResetRestartsARunningUnitOnceAndOnlyClearsTheFlagWithoutOne) {
  // Without a unit the reset has nothing to restart and must not create one.
  session.resetAudioUnit();
  flushDevice();
  EXPECT_TRUE(devices->calls.take().empty());

  startBoth();
  session.resetAudioUnit();
  flushDevice();
  // Stopped for the interruption's begin, stopped again by the restart (the started flags
  // stay), started once.
  EXPECT_EQ(devices->calls.take(),
            (Strings{"record:stop", "player:stop", "record:stop", "player:stop", "record:uninit",
                     "player:uninit", "record:init:48000:1", "player:init:48000", "record:start",
                     "player:start"}));
  EXPECT_EQ(device().UnitState(), AudioUnitImp::kStarted);
}

TEST_F(AudioDevice, StereoPlayoutFollowsTheFieldTrialExactly) {
  struct Case {
    const char* value;
    bool available;
  };
  for (const auto& c :
       {Case{"Enabled", true}, Case{"enabled", false}, Case{"Enabled2", false}, Case{"", false}}) {
    RTCInitFieldTrialDictionary({{"QRTC.AudioDevice.PlayStereo", c.value}});
    // Begins as the opposite of the expected answer, so a call that left it unset would fail.
    bool available = !c.available;
    // The query runs on the device's thread. sync waits for it to end, which is why the result can
    // be captured by reference.
    adm->device().thread()->sync(
        [&] { EXPECT_EQ(device().StereoPlayoutIsAvailable(&available), 0); });
    EXPECT_EQ(available, c.available) << c.value;
  }
  RTCInitFieldTrialDictionary({});
  // Stereo can be set although the trials have just been cleared; going back to mono is refused
  // and leaves the two channels in place.
  EXPECT_EQ(adm->SetStereoPlayout(true), 0);
  EXPECT_EQ(adm->buffer().PlayoutChannels(), 2u);
  EXPECT_EQ(adm->SetStereoPlayout(false), -1);
  EXPECT_EQ(adm->buffer().PlayoutChannels(), 2u);
  ASSERT_EQ(adm->InitPlayout(), 0);
  EXPECT_EQ(adm->SetStereoPlayout(true), -1);  // not while playout is initialised
}

}  // namespace
}  // namespace audio_device_test
