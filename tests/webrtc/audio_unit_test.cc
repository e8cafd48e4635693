// The two audio units: the platform I/O unit's property sequence against a fake backend (ids,
// scopes, elements, values), its failures, and the unit of the application's external devices.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "platform/webrtc/field_trial.h"
#include "tests/support/log_capture.h"
#include "tests/webrtc/audio_device_fixture.h"
#include "webrtc/sdk/audio/external_voice_processing_audio_unit.h"
#include "webrtc/sdk/audio/voice_processing_audio_unit.h"
#include "webrtc/system_wrappers/metrics.h"

namespace audio_device_test {
namespace {

using namespace webrtc;
using Strings = std::vector<std::string>;

// Counts what the unit hands the audio device.
struct CountingObserver : VoiceProcessingAudioUnitObserver {
  // Both callbacks ignore their arguments, so the tests can pass null time stamps and buffers.
  // Only the counts matter.
  OSStatus OnDeliverRecordedData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                                 AudioBufferList*) override {
    ++recorded;
    return noErr;
  }
  OSStatus OnGetPlayoutData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                            AudioBufferList*) override {
    ++played;
    return noErr;
  }
  int recorded = 0, played = 0;
};

class AudioUnit : public ::testing::Test {
 protected:
  // Installed before a test creates its unit, because Init makes the platform instance through the
  // backend.
  void SetUp() override { AudioUnitBackend::install(backend); }
  void TearDown() override {
    AudioUnitBackend::install(nullptr);
    // The trials are global; a stereo setting left behind would change the unit type and the
    // output format in the tests that follow.
    RTCInitFieldTrialDictionary({});
  }
  // Logs each call as text, properties as id/scope/element=value. The same text is the key by
  // which a test makes a call fail.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  CountingObserver observer;
};

TEST_F(AudioUnit, StartSetsOnlyTheWantedDirectionsInOrder) {
  struct Case {
    bool record, playout;
    // The values expected when input and output are enabled, in the form in which the log writes
    // them.
    const char *input, *output;
  };
  for (const auto& c :
       {Case{true, true, "1", "1"}, Case{false, true, "0", "1"}, Case{true, false, "1", "0"}}) {
    backend->agc = 0;  // the automatic gain starts off and is turned on
    // Drops what the previous case's unit logged as it was destroyed, so that the check before the
    // start can demand an empty log.
    backend->calls.take();
    VoiceProcessingAudioUnit unit(false, &observer);
    ASSERT_TRUE(unit.Init());
    EXPECT_EQ(unit.GetState(), AudioUnitImp::kUninitialized);
    ASSERT_TRUE(unit.Initialize(16000));
    EXPECT_EQ(unit.GetState(), AudioUnitImp::kInitialized);
    EXPECT_TRUE(backend->calls.take().empty());  // nothing is set before the start
    ASSERT_TRUE(unit.StartUnitRecordOrPlay(c.record, c.playout));
    EXPECT_EQ(unit.GetState(), AudioUnitImp::kStarted);
    // Scope 1 is input and 2 output; element 1 is the input bus and 0 the output bus. An unwanted
    // direction still gets its callback and format, and only its 2003 value becomes 0. At the end
    // the gain is read, switched on and read again.
    EXPECT_EQ(
        backend->calls.take(),
        (Strings{"uninitialize", std::string("set 2003/1/1=") + c.input, "set 51/2/1=0",
                 "callback 2005/0/1", "format 8/2/1 16000x1",
                 std::string("set 2003/2/0=") + c.output, "callback 23/1/0", "format 8/1/0 16000x1",
                 "initialize", "get 2101/0/1", "set 2101/0/1=1", "get 2101/0/1", "start"}));
    EXPECT_EQ(unit.recordStarted(), c.record);
    EXPECT_EQ(unit.playStarted(), c.playout);
  }
  EXPECT_EQ(backend->subtype, kAudioUnitSubType_VoiceProcessingIO);
}

TEST_F(AudioUnit, StereoTrialGivesRemoteIoAndAStereoOutputBus) {
  RTCInitFieldTrialDictionary({{"QRTC.AudioDevice.PlayStereo", "Enabled"}});
  VoiceProcessingAudioUnit unit(false, &observer);
  ASSERT_TRUE(unit.Init());
  EXPECT_EQ(backend->subtype, kAudioUnitSubType_RemoteIO);
  // The rate is only stored here and reaches the platform with the formats during the start.
  unit.Initialize(48000);
  ASSERT_TRUE(unit.StartUnitRecordOrPlay(true, true));
  const auto calls = backend->calls.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "format 8/2/1 48000x1"), calls.end());
  // Two channels on the output bus only: the trial leaves the microphone format above at one.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "format 8/1/0 48000x2"), calls.end());
}

TEST_F(AudioUnit, BypassOnlyWithBothDirections) {
  VoiceProcessingAudioUnit unit(true, &observer);
  ASSERT_TRUE(unit.Init());
  unit.Initialize(48000);
  ASSERT_TRUE(unit.StartUnitRecordOrPlay(true, true));
  auto calls = backend->calls.take();
  // Property 2100 bypasses the voice processing. The automatic gain (2101) is then not even read.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set 2100/0/1=1"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "get 2101/0/1"), calls.end());
  // The same unit is started again with playout alone. Despite the constructor's flag the bypass
  // is left out and the gain is handled as usual.
  ASSERT_TRUE(unit.StartUnitRecordOrPlay(false, true));
  calls = backend->calls.take();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "set 2100/0/1=1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "get 2101/0/1"), calls.end());
}

TEST_F(AudioUnit, AutomaticGainIsSwitchedOnAndWhatWasFoundIsCounted) {
  using Histogram = std::map<int, int>;
  struct Case {
    const char* name;
    uint32_t agc;  // as the platform unit starts
    // Status to return for a call, keyed by the call's text in the log.
    std::map<std::string, OSStatus> failures;
    Strings calls;  // after the initialisation
    // For each name, the sampled value and how often it occurred. A name left out must have no
    // samples at all.
    std::map<std::string, Histogram> histograms;
    const char* log;
  };
  // Error codes are sampled without their sign, so -10876 appears as 10876. If the first read
  // fails, no attempt is made to switch the gain on, and both state histograms record 0. The start
  // succeeds in every case, as the gain is not essential to it.
  const Case cases[] = {
      {"on by default",
       1,
       {},
       {"get 2101/0/1"},
       {{"WebRTC.Audio.BuiltInAGCWasEnabledByDefault", {{1, 1}}},
        {"WebRTC.Audio.BuiltInAGCIsEnabled", {{1, 1}}}},
       "VPIO unit AGC: 1"},
      {"switched on",
       0,
       {},
       {"get 2101/0/1", "set 2101/0/1=1", "get 2101/0/1"},
       {{"WebRTC.Audio.BuiltInAGCWasEnabledByDefault", {{0, 1}}},
        {"WebRTC.Audio.BuiltInAGCIsEnabled", {{1, 1}}}},
       "VPIO unit AGC: 1"},
      {"state unreadable",
       0,
       {{"get 2101/0/1", -10876}},
       {"get 2101/0/1"},
       {{"WebRTC.Audio.GetAGCStateErrorCode1", {{10876, 1}}},
        {"WebRTC.Audio.BuiltInAGCWasEnabledByDefault", {{0, 1}}},
        {"WebRTC.Audio.BuiltInAGCIsEnabled", {{0, 1}}}},
       "Failed to get AGC state (1st attempt). Error=-10876."},
      {"switch refused",
       0,
       {{"set 2101/0/1=1", -10}},
       {"get 2101/0/1", "set 2101/0/1=1", "get 2101/0/1"},
       {{"WebRTC.Audio.SetAGCStateErrorCode", {{10, 1}}},
        {"WebRTC.Audio.BuiltInAGCWasEnabledByDefault", {{0, 1}}},
        {"WebRTC.Audio.BuiltInAGCIsEnabled", {{0, 1}}}},
       "Failed to enable the built-in AGC. Error=-10."},
  };
  const char* const names[] = {
      "WebRTC.Audio.GetAGCStateErrorCode1", "WebRTC.Audio.SetAGCStateErrorCode",
      "WebRTC.Audio.GetAGCStateErrorCode2", "WebRTC.Audio.BuiltInAGCWasEnabledByDefault",
      "WebRTC.Audio.BuiltInAGCIsEnabled"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The histograms are global, so samples of the previous case would otherwise be counted again.
    metrics::Reset();
    platform::test::LogCapture log;
    backend->agc = c.agc;
    backend->failures = c.failures;
    VoiceProcessingAudioUnit unit(false, &observer);
    ASSERT_TRUE(unit.Init());
    unit.Initialize(48000);
    backend->calls.take();
    ASSERT_TRUE(unit.StartUnitRecordOrPlay(true, true));
    auto calls = backend->calls.take();
    const auto initialize = std::find(calls.begin(), calls.end(), "initialize");
    // The erase below steps one past this position, which is only valid if the call was found.
    ASSERT_NE(initialize, calls.end()) << "the start initializes the unit";
    // Cuts everything up to and including the initialisation, leaving the gain calls and the final
    // start.
    calls.erase(calls.begin(), initialize + 1);
    // pop_back needs at least one element, and the last call has to be the start.
    ASSERT_FALSE(calls.empty()) << "the start starts the unit";
    calls.pop_back();  // the start
    EXPECT_EQ(calls, c.calls);
    for (const char* name : names) {
      const auto it = c.histograms.find(name);
      // All five names are looked up, not just the expected ones, so a histogram sampled by
      // mistake fails the case too.
      EXPECT_EQ(metrics::Samples(name), it == c.histograms.end() ? Histogram{} : it->second)
          << name;
    }
    EXPECT_TRUE(log.contains(c.log)) << log.all();
  }
  metrics::Reset();
}

TEST_F(AudioUnit, FailedStepsEndTheStartAndDisposeWhereTheyMust) {
  // The outcome depends on the step: failures in enabling a bus, in the buffer allocation or in
  // the callbacks dispose of the instance, while a refused format or start leaves it in place.
  struct Case {
    std::string failing;
    bool disposed;
    std::string log;
  };
  const Case cases[] = {
      {"set 2003/1/1=1", true, "Failed to enable input on input scope of input element."},
      {"set 51/2/1=0", true, "Failed to disable buffer allocation on the input bus."},
      {"callback 2005/0/1", true, "Failed to specify the input callback on the input bus."},
      {"format 8/2/1 48000x1", false, "Failed to set format on output scope of input bus."},
      {"set 2003/2/0=1", true, "Failed to enable output on output scope of output element."},
      {"callback 23/1/0", true, "Failed to specify the render callback on the output bus."},
      {"format 8/1/0 48000x1", false, "Failed to set format on input scope of output bus."},
      {"start", false, "Failed to start audio unit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    platform::test::LogCapture log;
    backend->failures = {{c.failing, -10}};
    VoiceProcessingAudioUnit unit(false, &observer);
    ASSERT_TRUE(unit.Init());
    unit.Initialize(48000);
    // Clears the disposal of the previous case's unit and the set-up of this one. As the unit is
    // still alive at the count below, any dispose found there comes from the failed start itself.
    backend->calls.take();
    EXPECT_FALSE(unit.StartUnitRecordOrPlay(true, true));
    EXPECT_FALSE(unit.recordStarted());
    EXPECT_EQ(backend->calls.count("dispose"), c.disposed ? 1u : 0u);
    EXPECT_TRUE(log.contains(c.log)) << log.all();
  }
}

TEST_F(AudioUnit, InitializationIsTriedFiveTimes) {
  platform::test::LogCapture log;
  backend->failures = {{"initialize", -10}};
  VoiceProcessingAudioUnit unit(false, &observer);
  // Removes the wait between attempts so that the test does not sleep; the logged text names 100ms
  // regardless.
  unit.setInitializeRetryDelay(std::chrono::milliseconds(0));
  ASSERT_TRUE(unit.Init());
  unit.Initialize(48000);
  backend->calls.take();
  EXPECT_FALSE(unit.StartUnitRecordOrPlay(true, true));
  EXPECT_EQ(backend->calls.count("initialize"), 5u);
  EXPECT_TRUE(log.contains("Too many initialization attempts."));
  // Five attempts have four pauses between them: after the last failure the unit gives up instead
  // of waiting again.
  EXPECT_EQ(log.count("Pause 100ms and try audio unit initialization again..."), 4u);
}

TEST_F(AudioUnit, AFailedStartLeavesTheUnitInitialized) {
  // Both settings are tried because the bypass takes another path between the initialisation and
  // the start.
  for (const bool bypass : {false, true}) {
    SCOPED_TRACE(bypass);
    backend->failures = {{"start", -10}};
    VoiceProcessingAudioUnit unit(bypass, &observer);
    ASSERT_TRUE(unit.Init());
    unit.Initialize(48000);
    EXPECT_FALSE(unit.StartUnitRecordOrPlay(true, true));
    // The platform unit was initialised before the start failed, so the state falls back to that
    // and not to uninitialised.
    EXPECT_EQ(unit.GetState(), AudioUnitImp::kInitialized);
  }
}

TEST_F(AudioUnit, NoInstanceMeansNoUnit) {
  platform::test::LogCapture log;
  // The backend now hands out no instance. Init must report this and leave the unit in the state
  // it was constructed in.
  backend->refuse = true;
  VoiceProcessingAudioUnit unit(false, &observer);
  EXPECT_FALSE(unit.Init());
  EXPECT_TRUE(log.contains("AudioComponentInstanceNew failed. Error=-66."));
  EXPECT_EQ(unit.GetState(), AudioUnitImp::kInitRequired);
}

TEST_F(AudioUnit, CallbacksReachTheObserverAndDisposalStopsAStartedUnit) {
  {
    VoiceProcessingAudioUnit unit(false, &observer);
    ASSERT_TRUE(unit.Init());
    unit.Initialize(48000);
    ASSERT_TRUE(unit.StartUnitRecordOrPlay(true, true));
    uint32_t flags = 0;
    // Calls the registered callbacks directly, as the platform would: input on bus 1, output on
    // bus 0.
    backend->last->input(&flags, nullptr, 1, 480, nullptr);
    backend->last->render(&flags, nullptr, 0, 480, nullptr);
    EXPECT_EQ(observer.recorded, 1);
    EXPECT_EQ(observer.played, 1);
    // Leaves only the destructor's calls for the check after the scope. They must come as stop,
    // uninitialize, dispose, so that no running instance is disposed of.
    backend->calls.take();
  }
  EXPECT_EQ(backend->calls.take(), (Strings{"stop", "uninitialize", "dispose"}));
}

// ---- External unit ----

class ExternalAudioUnit : public ::testing::Test {
 protected:
  // The devices come from the session's delegate, so it has to be set before a unit's Init.
  void SetUp() override { session.setExternalAudioDelegate(devices); }
  void TearDown() override { session.setExternalAudioDelegate({}); }
  RTCAudioSession& session = RTCAudioSession::sharedInstance();
  std::shared_ptr<ExternalDevices> devices = std::make_shared<ExternalDevices>();
  CountingObserver observer;
};

TEST_F(ExternalAudioUnit, StartsExactlyTheDevicesOfTheWantedDirections) {
  ExternalVoiceProcessingAudioUnit unit(&observer);
  EXPECT_EQ(unit.GetFormat().sampleRate, 48000);  // before any initialisation
  ASSERT_TRUE(unit.Init());
  // Unlike the platform unit, which waits for Initialize, this one counts as initialised straight
  // after Init.
  EXPECT_EQ(unit.GetState(), AudioUnitImp::kInitialized);
  // Sets the rate that the next start passes to the devices, in place of the default 48000.
  unit.Initialize(16000);
  ASSERT_TRUE(unit.StartUnitRecordOrPlay(true, false));
  EXPECT_EQ(devices->calls.take(),
            (Strings{"record:uninit", "player:uninit", "record:init:16000:1", "record:start"}));
  ASSERT_TRUE(unit.StartUnitRecordOrPlay(false, true));
  // Only the recorder was running, so only it is stopped, but both devices are uninitialised
  // before the player is set up.
  EXPECT_EQ(devices->calls.take(), (Strings{"record:stop", "record:uninit", "player:uninit",
                                            "player:init:16000", "player:start"}));
}

TEST_F(ExternalAudioUnit, ClientsDriveTheAudioDevice) {
  ExternalVoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  uint32_t flags = 0;
  // The clients are the objects the unit gave to the devices when they were created. Calling them
  // stands for a device delivering or requesting a block.
  devices->recordClient->onRecordData(&flags, nullptr, 1, 480, nullptr);
  AudioBufferList list;
  devices->playerClient->onGetPlayoutData(&flags, nullptr, 0, 480, &list);
  EXPECT_EQ(observer.recorded, 1);
  EXPECT_EQ(observer.played, 1);
}

TEST_F(ExternalAudioUnit, MissingPlayerFailsInit) {
  // Supplies a recorder but no player. Init needs both devices, whichever directions are started
  // later.
  struct RecordOnly : ExternalDevices {
    std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
        std::shared_ptr<RTCExternalAudioPlayerClientDelegate>) override {
      return nullptr;
    }
  };
  auto recordOnly = std::make_shared<RecordOnly>();
  session.setExternalAudioDelegate(recordOnly);
  ExternalVoiceProcessingAudioUnit unit(&observer);
  EXPECT_FALSE(unit.Init());
}

TEST_F(ExternalAudioUnit, RefusedStartKeepsTheStartedFlags) {
  struct RefusingRecord : ExternalDevices {
    std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
        std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) override {
      // Called for its side effects alone; the device it returns is dropped in favour of the
      // refusing one, which writes to the same log.
      ExternalDevices::createExternalRecord(client);
      struct Device : TestRecordDevice {
        using TestRecordDevice::TestRecordDevice;
        bool startExternalRecord() override { return false; }
      };
      return std::make_shared<Device>(calls);
    }
  };
  auto refusing = std::make_shared<RefusingRecord>();
  session.setExternalAudioDelegate(refusing);
  ExternalVoiceProcessingAudioUnit unit(&observer);
  ASSERT_TRUE(unit.Init());
  // Both directions are wanted but the recorder refuses, so the start fails as a whole and neither
  // flag may be set, the player's included.
  EXPECT_FALSE(unit.StartUnitRecordOrPlay(true, true));
  EXPECT_FALSE(unit.recordStarted());
  EXPECT_FALSE(unit.playStarted());
  EXPECT_NE(unit.GetState(), AudioUnitImp::kStarted);
}

TEST_F(ExternalAudioUnit, DestroyingAStartedUnitStopsAndThenUninitialisesItsDevices) {
  auto client = std::shared_ptr<RTCExternalAudioRecordClientDelegate>();
  {
    ExternalVoiceProcessingAudioUnit unit(&observer);
    ASSERT_TRUE(unit.Init());
    ASSERT_TRUE(unit.StartUnitRecordOrPlay(true, true));
    devices->calls.take();
    // Keeps the client alive beyond the unit, as an application's device might.
    client = devices->recordClient;
  }
  EXPECT_EQ(devices->calls.take(),
            (Strings{"record:stop", "player:stop", "record:uninit", "player:uninit"}));
  // A device that kept its client reaches nothing now.
  uint32_t flags = 0;
  // The client outlives the unit but no longer leads to it: the call returns -1 and the observer,
  // which still exists, is not reached.
  EXPECT_EQ(client->onRecordData(&flags, nullptr, 1, 480, nullptr), -1);
  EXPECT_EQ(observer.recorded, 0);
}

}  // namespace
}  // namespace audio_device_test
