// The facade's audio-session glue (configuration, route, events, taps) and the adapters that
// hand the application's external audio devices and audio-process extension to the engine.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/rtc_audio_session.h"
#include "sdk/quelo_rtc_room_api_audio_external.h"
#include "sdk/quelo_rtc_room_media_device.h"
#include "tests/sdk/facade_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the configuration and waits until its completion has run on the configuration queue.
std::optional<RTCAudioSessionError> configure(QueloRtcRoomMediaDevice& device, uint64_t override_,
                                              bool stereo, bool mix, double rate) {
  // Lives on this stack frame and is captured by reference, which works because the function
  // blocks on the future until the completion has set it.
  std::promise<std::optional<RTCAudioSessionError>> done;
  device.configAudioSessionWithOverride(
      override_, stereo, mix, rate, [&done](RTCAudioSession&, const RTCAudioSessionError* error) {
        // Copies the error out of the pointer, so the result doesn't depend on how long the
        // session keeps the error object. A null pointer means success and becomes nullopt.
        done.set_value(error ? std::optional(*error) : std::nullopt);
      });
  // Blocks the calling thread, so this must not be called from the configuration queue: the
  // completion it waits for could then not run.
  return done.get_future().get();
}

class AudioSessionGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration is what lets a change made on the session itself, such as an output override,
    // reach the device without the test calling its callbacks.
    session.addDelegate(device);
    // The session is shared by the whole process, so the tap type and the output override left by
    // an earlier test are put back before each one.
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    std::string ignored;
    session.overrideOutputAudioPort(kRTCAudioSessionPortOverrideNone, &ignored);
  }
  void TearDown() override {
    // The device stops listening first, so restoring the plain mono configuration is not reported
    // to it through the session.
    session.removeDelegate(device);
    configure(*device, kRTCAudioSessionPortOverrideNone, false, false, 48000);
  }

  RTCAudioSession& session = RTCAudioSession::sharedInstance();
  std::shared_ptr<QueloRtcRoomMediaDevice> device = std::make_shared<QueloRtcRoomMediaDevice>();
};

// ---- Configuration ----

using AudioSession = AudioSessionGlue;

TEST_F(AudioSession, ConfigurationFollowsStereoMixingAndTheSpeakerOverride) {
  struct Case {
    uint64_t portOverride;
    bool stereo;
    bool mix;
    uint64_t options;
    const char* mode;
    int64_t outputChannels;
  };
  // The rows show how the options are built up. Mixing with stereo gives 0x21 and neither gives
  // 0x4; the speaker override adds 0x8 to either, making 0x29 and 0xC. The mode and the channel
  // count follow stereo and mixing, not the override.
  const Case cases[] = {
      {kRTCAudioSessionPortOverrideSpeaker, true, true, 0x29, kRTCAudioSessionModeDefault, 2},
      {kRTCAudioSessionPortOverrideNone, false, false, 0x4, kRTCAudioSessionModeVoiceChat, 1},
      {kRTCAudioSessionPortOverrideSpeaker, false, false, 0xC, kRTCAudioSessionModeVoiceChat, 1},
      {kRTCAudioSessionPortOverrideNone, true, true, 0x21, kRTCAudioSessionModeDefault, 2},
  };
  for (const auto& c : cases) {
    // The options differ in every row, so this value is enough to identify the failing case.
    SCOPED_TRACE(c.options);
    ASSERT_FALSE(configure(*device, c.portOverride, c.stereo, c.mix, 48000));
    // The values must land in two places: the live session and the shared WebRTC configuration.
    // Checking one of them alone would miss a setting that was applied but not stored, or stored
    // but not applied.
    for (const auto& applied :
         {session.configuration(), RTCAudioSessionConfiguration::webRTCConfiguration()}) {
      EXPECT_EQ(applied.category, kRTCAudioSessionCategoryPlayAndRecord);
      EXPECT_EQ(applied.categoryOptions, c.options);
      EXPECT_EQ(applied.mode, c.mode);
      EXPECT_EQ(applied.outputNumberOfChannels, c.outputChannels);
      EXPECT_EQ(applied.sampleRate, 48000);
    }
    EXPECT_TRUE(session.isActive());
  }
}

TEST_F(AudioSession, RefusedConfigurationIsLoggedReportedAndReleasesTheLock) {
  platform::test::LogCapture log;
  // A sample rate of 0 is what makes the session refuse the configuration.
  const auto error = configure(*device, kRTCAudioSessionPortOverrideNone, false, false, 0);
  ASSERT_TRUE(error);
  EXPECT_TRUE(log.contains("[Audio] Error setting configuration: " + error->localizedDescription +
                               ", " + error->localizedFailureReason,
                           platform::log::Level::Error))
      << log.all();
  // Another thread can take the configuration lock: the failed configuration gave it back.
  auto locker = std::async(std::launch::async, [this] {
    // The attempt is made on a different thread because a lock that its owner may take again would
    // let this thread through even if it had not been released.
    session.lockForConfiguration();
    session.unlockForConfiguration();
  });
  EXPECT_EQ(locker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// ---- Route ----

TEST_F(AudioSession, RouteChangeSetsThePortTypeLogsAndForwards) {
  struct Listener : QueloRtcRoomApiAudioSessionDelegate {
    void onAudioSessionDidChangeRouteWithReason(uint64_t r,
                                                const RTCAudioSessionRouteDescription& p) override {
      reason = r;
      previous = p;
    }
    uint64_t reason = 0;
    RTCAudioSessionRouteDescription previous;
  };
  auto listener = std::make_shared<Listener>();
  device->setAudioSessionDelegate(listener);
  // No route change has been reported to this device yet, so the port type is empty, and an empty
  // type counts as speaker off.
  EXPECT_FALSE(device->audioPortType());
  EXPECT_FALSE(device->isSpeakerOn());

  platform::test::LogCapture log;
  std::string error;
  // The test makes the change on the session and reads the results straight afterwards, so the
  // device and its listener must have been told by the time this call returns.
  ASSERT_TRUE(session.overrideOutputAudioPort(kRTCAudioSessionPortOverrideSpeaker, &error));
  EXPECT_EQ(device->audioPortType(),
            std::optional<std::string>(kRTCAudioSessionPortBuiltInSpeaker));
  EXPECT_TRUE(device->isSpeakerOn());
  EXPECT_EQ(listener->reason, kRTCAudioSessionRouteChangeReasonOverride);
  // The listener gets the route as it was before the change, so it still names the receiver while
  // the device already reports the speaker.
  ASSERT_EQ(listener->previous.outputs.size(), 1u);
  EXPECT_EQ(listener->previous.outputs[0].portType, kRTCAudioSessionPortBuiltInReceiver);
  EXPECT_TRUE(
      log.contains("routeChanged: { outputs: [type = Receiver, name = Receiver, source = "
                   "(null)] => [type = Speaker, name = Speaker, source = (null)] }, "
                   "reason: 4 "))
      << log.all();
  // The category details belong to the category-change reason alone; an override must not add them
  // to its log line.
  EXPECT_FALSE(log.contains("CategoryChange"));

  // Called directly with the current route as the previous one. Both sides are then equal, the
  // description shrinks to "{ }", and the category, options and mode after the reason are what is
  // left to check.
  device->audioSessionDidChangeRoute(session, kRTCAudioSessionRouteChangeReasonCategoryChange,
                                     session.currentRoute());
  EXPECT_TRUE(
      log.contains("{ }, reason: 3 CategoryChange to AVAudioSessionCategoryPlayAndRecord, "
                   "options: " +
                   std::to_string(session.categoryOptions()) + ", mode: " + session.mode()))
      << log.all();
  EXPECT_EQ(listener->reason, kRTCAudioSessionRouteChangeReasonCategoryChange);

  // Taking the override away must update the device too, so the speaker state can't be a flag that
  // is set once and kept.
  ASSERT_TRUE(session.overrideOutputAudioPort(kRTCAudioSessionPortOverrideNone, &error));
  EXPECT_FALSE(device->isSpeakerOn());
}

TEST_F(AudioSession, RouteDescriptionNamesOnlyTheSidesThatChanged) {
  // Has a source name, whereas the other two ports have none and must print "(null)" in its place.
  const RTCAudioSessionPortDescription mic{"MicrophoneBuiltIn", "Mic", std::string("Front")};
  const RTCAudioSessionPortDescription headset{"MicrophoneWired", "Headset", std::nullopt};
  const RTCAudioSessionPortDescription speaker{"Speaker", "Speaker", std::nullopt};
  struct Case {
    RTCAudioSessionRouteDescription from, to;
    std::string text;
  };
  // Equal sides are left out, so equal routes and two empty routes both give "{ }". A side that
  // lost its ports ends in "[]", and several ports on one side follow each other without a
  // separator, as in the last case, where inputs also come before outputs.
  const Case cases[] = {
      {{{mic}, {speaker}}, {{mic}, {speaker}}, "{ }"},
      {{{}, {}}, {{}, {}}, "{ }"},
      {{{mic}, {speaker}},
       {{headset}, {speaker}},
       "{ inputs: [type = MicrophoneBuiltIn, name = Mic, source = Front] => [type = "
       "MicrophoneWired, name = Headset, source = (null)] }"},
      {{{mic}, {speaker}},
       {{mic}, {}},
       "{ outputs: [type = Speaker, name = Speaker, source = (null)] => [] }"},
      {{{}, {}},
       {{mic, headset}, {speaker}},
       "{ inputs: [] => [type = MicrophoneBuiltIn, name = Mic, source = Front][type = "
       "MicrophoneWired, name = Headset, source = (null)] outputs: [] => [type = Speaker, name "
       "= Speaker, source = (null)] }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueloRtcRoomMediaDevice::audioSessionRouteDescFromRoute(c.from, c.to), c.text);
  }
}

// ---- Events and taps ----

TEST_F(AudioSession, RecorderRequestChoosesTheTapType) {
  struct Case {
    bool enable, mix;
    int64_t type;
  };
  // Mixing matters only while recording is enabled: it turns 1000 into 1003. With recording
  // disabled, both rows expect 1004.
  for (const auto& c : {Case{true, true, 1003}, Case{true, false, 1000}, Case{false, true, 1004},
                        Case{false, false, 1004}}) {
    device->enableExportAudioRecord(c.enable, c.mix);
    EXPECT_EQ(session.audioFrameType(), c.type) << c.enable << c.mix;
  }
}

// Records what the application's audio-session delegate hears, and the audio-enabled flag at
// each start and stop.
struct SessionListener : QueloRtcRoomApiAudioSessionDelegate {
  void onAudioSessionDidStartPlayOrRecord() override { add("start"); }
  void onAudioSessionDidStopPlayOrRecord() override { add("stop"); }
  void onAudioSessionDidBeginInterruption() override { add("begin-interruption"); }
  void onAudioSessionDidEndInterruption() override { add("end-interruption"); }
  void onAudioSessionMediaServerTerminated() override { add("terminated"); }
  void onAudioSessionMediaServerReset() override { add("reset"); }
  void onAudioSessiondidChangeOutputVolume(float volume) override {
    // Volume is written in whole tenths, cut off rather than rounded, so 0.5 becomes "volume:5"
    // and the text doesn't depend on float formatting.
    add("volume:" + std::to_string(int(volume * 10)));
  }
  void add(const std::string& call) {
    // Reads the shared flag at the moment of the call, "+" for enabled and "-" for disabled, so an
    // entry such as "start-" records the order of the two steps as well as the event.
    calls.push_back(call + (RTCAudioSession::sharedInstance().isAudioEnabled() ? "+" : "-"));
  }
  std::vector<std::string> calls;
};

TEST_F(AudioSession, SessionEventsReachTheApplicationWithTheirLogLines) {
  auto listener = std::make_shared<SessionListener>();
  device->setAudioSessionDelegate(listener);
  struct Case {
    std::function<void()> raise;
    std::string call;
    std::string log;
  };
  // An empty call means that the application must hear nothing, while an empty log text only means
  // that the log is not checked for that case. Glitches and session activation are thus logged
  // without being forwarded.
  const Case cases[] = {
      {[&] { device->audioSessionDidBeginInterruption(session); }, "begin-interruption",
       "RTC AudioSession begin to interruption @audioSessionDidBeginInterruption"},
      {[&] { device->audioSessionDidEndInterruption(session, true); }, "end-interruption",
       "RTC AudioSession end to interruption @audioSessionDidBeginInterruption"},
      {[&] { device->audioSessionMediaServerTerminated(session); }, "terminated",
       "RTC AudioSession media server terminated @audioSessionMediaServerTerminated"},
      {[&] { device->audioSessionMediaServerReset(session); }, "reset",
       "RTC AudioSession media server reset @audioSessionMediaServerTerminated"},
      {[&] { device->audioSessionDidChangeOutputVolume(session, 0.5f); }, "volume:5", ""},
      {[&] { device->audioSessionDidDetectPlayoutGlitch(session, 7); }, "",
       "RTC Audio session detected glitch, total: 7"},
      {[&] { device->audioSessionDidActivate(session); }, "",
       "RTC Audio session is activated by !!"},
      {[&] { device->audioSessionDidDeactivate(session); }, "",
       "RTC Audio session is deactivated!!"},
  };
  // Fixes the flag for the whole loop, which is why every expected call below ends in "-".
  session.setIsAudioEnabled(false);
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier event can't satisfy a later
    // check.
    platform::test::LogCapture log;
    listener->calls.clear();
    c.raise();
    EXPECT_EQ(listener->calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call + "-"});
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
  }

  // The application hears the start before audio is enabled and the stop after it is disabled.
  listener->calls.clear();
  // Starting tells the listener first and then enables audio; stopping disables audio first and
  // then tells it. Both entries therefore end in "-", and swapping either pair of steps would turn
  // one of them into "+".
  device->audioSessionDidStartPlayOrRecord(session);
  EXPECT_TRUE(session.isAudioEnabled());
  device->audioSessionDidStopPlayOrRecord(session);
  EXPECT_FALSE(session.isAudioEnabled());
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"start-", "stop-"}));

  // Without a delegate the flag still follows.
  listener.reset();
  device->audioSessionDidStartPlayOrRecord(session);
  EXPECT_TRUE(session.isAudioEnabled());
  // Later tests share this session, so the flag is not left enabled.
  session.setIsAudioEnabled(false);
}

TEST_F(AudioSession, TappedAudioReachesTheRecordDelegateAsTheSameObject) {
  struct Recorder : QueloRtcApiAudioRecordDelegate {
    void onAudioRecord(const RTCAudioData& d, int32_t rate, int32_t channels, int32_t bits,
                       uint32_t type) override {
      // This overload carries no time, so 0 is stored in its place. The two lists are kept apart
      // to show which overload was called.
      plain.push_back({d, rate, channels, bits, 0, type});
    }
    void onAudioRecord(const RTCAudioData& d, int32_t rate, int32_t channels, int32_t bits,
                       uint64_t time, uint32_t type) override {
      stamped.push_back({d, rate, channels, bits, time, type});
    }
    struct Call {
      RTCAudioData data;
      int32_t rate, channels, bits;
      uint64_t time;
      uint32_t type;
    };
    std::vector<Call> plain, stamped;
  };
  auto recorder = std::make_shared<Recorder>();
  device->setAudioRecordDelegate(recorder);
  // The samples sit behind a shared pointer, so the equality checks below compare addresses: a
  // copy with the same bytes would fail.
  const auto data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(960, 1));
  device->audioSessionGetAudioData(session, data, 48000, 1, 2, 1000);
  // The extra time argument must select the stamped overload of the delegate. Rate, channels and
  // type also differ from the call before, so mixed-up arguments would show.
  device->audioSessionGetAudioData(session, data, 44100, 2, 2, uint64_t(1234), 1001);
  ASSERT_EQ(recorder->plain.size(), 1u);
  ASSERT_EQ(recorder->stamped.size(), 1u);
  EXPECT_EQ(recorder->plain[0].data, data);
  EXPECT_EQ(recorder->plain[0].rate, 48000);
  EXPECT_EQ(recorder->plain[0].type, 1000u);
  EXPECT_EQ(recorder->stamped[0].data, data);
  EXPECT_EQ(recorder->stamped[0].rate, 44100);
  EXPECT_EQ(recorder->stamped[0].channels, 2);
  EXPECT_EQ(recorder->stamped[0].time, 1234u);
  EXPECT_EQ(recorder->stamped[0].type, 1001u);

  recorder.reset();  // held weakly: a gone delegate is skipped
  // There is nothing left to inspect; the call just has to return without touching the released
  // recorder.
  device->audioSessionGetAudioData(session, data, 48000, 1, 2, 1000);
}

TEST_F(AudioSession, NotificationsReachTheHandlerOnlyOnceItIsSet) {
  std::vector<std::string> seen;
  // Raised before a handler exists, so it must be dropped and not kept for later: the expected
  // list holds this name once, from the second call.
  device->audioSessionNotification({"QRTC_iOS_ADM_BYPASS_Error", ""});
  device->configAudioSessionNotificationWithHandler(
      [&seen](const platform::Notification& n) { seen.push_back(n.name); });
  device->audioSessionNotification({"QRTC_iOS_ADM_BYPASS_Error", ""});
  // Posted to the default center and not to the device, which shows that setting the handler also
  // subscribes to notifications raised elsewhere.
  platform::NotificationCenter::defaultCenter().post({"QRTC_iOS_Configuration_mode_Error", ""});
  EXPECT_EQ(seen, (std::vector<std::string>{"QRTC_iOS_ADM_BYPASS_Error",
                                            "QRTC_iOS_Configuration_mode_Error"}));
}

// ---- External audio adapters ----

// The application's record and player device: answers as told and records each call.
struct AppDevice : QueloRtcRoomApiAudioExternalRecordDevice,
                   QueloRtcRoomApiAudioExternalPlayerDevice {
  // The optional result separates an answer from no answer: nullopt stands for an application that
  // doesn't implement the call.
  std::optional<bool> initializeExternalRecordFormat(
      const AudioStreamBasicDescription* f) override {
    format = f;
    return note("init-record");
  }
  std::optional<bool> uninitializeExternalRecord() override { return note("uninit-record"); }
  std::optional<bool> startExternalRecord() override { return note("start-record"); }
  std::optional<bool> stopExternalRecord() override { return note("stop-record"); }
  std::optional<bool> initializeExternalPlayerFormat(
      const AudioStreamBasicDescription* f) override {
    format = f;
    return note("init-player");
  }
  std::optional<bool> uninitializeExternalPlayer() override { return note("uninit-player"); }
  std::optional<bool> startExternalPlayer() override { return note("start-player"); }
  std::optional<bool> stopExternalPlayer() override { return note("stop-player"); }
  std::optional<OSStatus> onRenderData(uint32_t* flags, const AudioTimeStamp* time, uint32_t bus,
                                       uint32_t frames, AudioBufferList* data) override {
    // std::to_string writes a floating-point value with six decimals, so a sample time of 480
    // appears as "480.000000" in the expected text.
    calls.push_back("render:" + std::to_string(*flags) + ":" + std::to_string(time->sampleTime) +
                    ":" + std::to_string(bus) + ":" + std::to_string(frames));
    // Stored before the check below, so the call and its buffer list are on record even when the
    // device gives no status.
    list = data;
    if (!implementsRender) return std::nullopt;
    return renderStatus;
  }
  std::optional<bool> note(const std::string& call) {
    calls.push_back(call);
    return answer;
  }
  // Shared by all the start, stop and set-up calls, so a test sets it once to decide how every one
  // of them replies.
  std::optional<bool> answer = true;
  bool implementsRender = true;
  OSStatus renderStatus = 0;
  const AudioStreamBasicDescription* format = nullptr;
  AudioBufferList* list = nullptr;
  std::vector<std::string> calls;
};

// Hands out the one application device and remembers the client it was given.
struct AppDeviceDelegate : QueloRtcRoomApiAudioExternalDeviceDelegate {
  std::shared_ptr<QueloRtcRoomApiAudioExternalRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) override {
    recordClient = client;
    // Both creators return the same device, so a single call list shows the order across the
    // record and player sides.
    return device;
  }
  std::shared_ptr<QueloRtcRoomApiAudioExternalPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) override {
    playerClient = client;
    return device;
  }
  // Owned here, so a test can take the device away from the adapters by resetting this pointer.
  std::shared_ptr<AppDevice> device = std::make_shared<AppDevice>();
  std::shared_ptr<RTCExternalAudioRecordClientDelegate> recordClient;
  std::shared_ptr<RTCExternalAudioPlayerClientDelegate> playerClient;
};

// Exists because the client objects need an observer to point at. It reports success and leaves
// the buffers alone.
struct NullUnit : ExternalAudioUnitObserver {
  OSStatus OnRecordData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                        AudioBufferList*) override {
    return 0;
  }
  OSStatus OnGetPlayoutData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t,
                            AudioBufferList*) override {
    return 0;
  }
};

TEST(ExternalAudio, AdaptersForwardEveryCallAndTurnSilenceIntoRefusal) {
  // Declared before the clients, which receive its plain address, so it is destroyed after them.
  NullUnit unit;
  auto recordClient = std::make_shared<RTCExternalAudioRecordClient>(&unit);
  auto playerClient = std::make_shared<RTCExternalAudioPlayerClient>(&unit);
  struct Case {
    std::optional<bool> answer;
    bool result;
  };
  // The third case is the one that matters most: no answer must come out as false, the same as an
  // explicit refusal.
  for (const auto& c : {Case{true, true}, Case{false, false}, Case{std::nullopt, false}}) {
    // A new delegate for each case starts with an empty call list, so the full comparison at the
    // end is not disturbed by the case before.
    auto delegate = std::make_shared<AppDeviceDelegate>();
    delegate->device->answer = c.answer;
    QueloRtcRoomApiAudioExternalRecord record(delegate, recordClient);
    QueloRtcRoomApiAudioExternalPlayer player(delegate, playerClient);
    // Checked before any other call, so the adapters must have asked the application for its
    // device, and passed their client on, while being constructed.
    EXPECT_EQ(delegate->recordClient, recordClient);
    EXPECT_EQ(delegate->playerClient, playerClient);
    const auto format = pcm16Format(48000, 1);
    EXPECT_EQ(record.initializeExternalRecordFormat(&format), c.result);
    // The pointer itself is compared, so the adapter has to hand over the caller's format and not
    // a copy.
    EXPECT_EQ(delegate->device->format, &format);
    EXPECT_EQ(record.startExternalRecord(), c.result);
    EXPECT_EQ(record.stopExternalRecord(), c.result);
    EXPECT_EQ(record.uninitializeExternalRecord(), c.result);
    EXPECT_EQ(player.initializeExternalPlayerFormat(&format), c.result);
    EXPECT_EQ(player.startExternalPlayer(), c.result);
    EXPECT_EQ(player.stopExternalPlayer(), c.result);
    EXPECT_EQ(player.uninitializeExternalPlayer(), c.result);
    EXPECT_EQ(
        delegate->device->calls,
        (std::vector<std::string>{"init-record", "start-record", "stop-record", "uninit-record",
                                  "init-player", "start-player", "stop-player", "uninit-player"}));
  }
}

TEST(ExternalAudio, RenderGoesToTheDeviceWithAllItsArguments) {
  NullUnit unit;
  auto delegate = std::make_shared<AppDeviceDelegate>();
  QueloRtcRoomApiAudioExternalRecord record(delegate,
                                            std::make_shared<RTCExternalAudioRecordClient>(&unit));
  uint32_t flags = 16;
  AudioTimeStamp time{480, 0};
  AudioBufferList list;
  delegate->device->renderStatus = 5;
  // An arbitrary nonzero status must come back unchanged, so it can't be confused with the -1 used
  // when there is no status.
  EXPECT_EQ(record.onRenderData(&flags, &time, 1, 480, &list), 5);
  EXPECT_EQ(delegate->device->calls.back(), "render:16:480.000000:1:480");
  EXPECT_EQ(delegate->device->list, &list);

  delegate->device->implementsRender = false;
  // The device is still called, but its nullopt has to become -1 because the engine expects a
  // plain status.
  EXPECT_EQ(record.onRenderData(&flags, &time, 1, 480, &list), -1);
}

TEST(ExternalAudio, GoneOrMissingDevicesRefuse) {
  NullUnit unit;
  auto delegate = std::make_shared<AppDeviceDelegate>();
  QueloRtcRoomApiAudioExternalRecord record(delegate,
                                            std::make_shared<RTCExternalAudioRecordClient>(&unit));
  QueloRtcRoomApiAudioExternalPlayer player(delegate,
                                            std::make_shared<RTCExternalAudioPlayerClient>(&unit));
  // The delegate held the strong reference, so the adapters find their device gone although they
  // and the delegate still exist.
  delegate->device.reset();  // the application let its device go: held weakly
  uint32_t flags = 0;
  AudioTimeStamp time;
  AudioBufferList list;
  EXPECT_FALSE(record.startExternalRecord());
  EXPECT_EQ(record.onRenderData(&flags, &time, 1, 10, &list), -1);
  EXPECT_FALSE(player.startExternalPlayer());

  // Construction must cope with a null delegate as well; the adapter then has no device and
  // refuses in the same way as one whose device has gone.
  QueloRtcRoomApiAudioExternalRecord withoutDelegate(
      nullptr, std::make_shared<RTCExternalAudioRecordClient>(&unit));
  EXPECT_FALSE(withoutDelegate.initializeExternalRecordFormat(nullptr));
  EXPECT_EQ(withoutDelegate.onRenderData(&flags, &time, 1, 10, &list), -1);
}

// An audio-process extension that records its set-up and passes each block through in place.
struct ProcessManager : QueloRtcAudioProcessManager {
  void setAudioProcessDelegate(std::weak_ptr<QueloRtcAudioProcessDelegate>) override {}
  bool setupWithFormat(const RtcAudioStreamFormat* f, RtcAudioComponentDescription d) override {
    format = f;
    description = d;
    return true;
  }
  // Copies the buffer description, including its data pointer, and not the samples. Input and
  // output then refer to the same memory.
  void processBuffer(const RtcAudioBuffer* in, RtcAudioBuffer* out) override { *out = *in; }
  void setVoiceChangeEnabled(bool) override {}
  void setVoiceChangeType(int64_t) override {}
  int startAudioMixing(std::shared_ptr<QRTCAudioMixingParams>) override { return 0; }
  int pauseAudioMixing() override { return 0; }
  int resumeAudioMixing() override { return 0; }
  int stopAudioMixing() override { return 0; }
  const RtcAudioStreamFormat* format = nullptr;
  RtcAudioComponentDescription description;
};

TEST(ExternalAudio, ProcessSetsTheExtensionUpForTheUnitThatPlays) {
  for (const bool stereo : {true, false}) {
    auto manager = std::make_shared<ProcessManager>();
    QueloRtcRoomApiAudioExternalProcess process(manager);
    // Has to come before the format is initialized, since the description handed to the extension
    // at that point depends on it.
    process.setEnablePlayStereo(stereo);
    const auto format = pcm16Format(48000, 1);
    EXPECT_TRUE(process.initializeExternalFormat(&format));
    EXPECT_EQ(manager->format, &format);
    EXPECT_EQ(manager->description.componentType, fourCharCode("auou"));
    // Stereo playout selects RemoteIO and everything else the voice-processing unit, using Core
    // Audio's own four-character codes.
    EXPECT_EQ(manager->description.componentSubType,
              stereo ? fourCharCode("rioc") : fourCharCode("vpio"));
    EXPECT_EQ(manager->description.componentManufacturer, fourCharCode("sys "));
    EXPECT_EQ(manager->description.componentFlags, 0u);
    EXPECT_EQ(manager->description.componentFlagsMask, 0u);
  }
}

TEST(ExternalAudio, ProcessForwardsBlocksWhileTheExtensionLives) {
  auto manager = std::make_shared<ProcessManager>();
  QueloRtcRoomApiAudioExternalProcess process(manager);
  int16_t samples[4] = {1, 2, 3, 4};
  // Describes the block as one channel of 4 * 2 = 8 bytes. The output starts out empty, so its
  // pointer and size can only come from the extension.
  const AudioBuffer in{1, sizeof samples, samples};
  AudioBuffer out;
  process.processBuffer(&in, &out);
  EXPECT_EQ(out.data, samples);
  EXPECT_EQ(out.dataByteSize, sizeof samples);

  // This was the one strong reference outside the adapter, so the calls below show that the
  // adapter holds the extension weakly.
  manager.reset();
  AudioBuffer untouched;
  process.processBuffer(&in, &untouched);
  // With the extension gone the output is left as it was, null and zero bytes long; the input is
  // not passed through in its place.
  EXPECT_EQ(untouched.data, nullptr);
  EXPECT_EQ(untouched.dataByteSize, 0u);
  const auto format = pcm16Format(48000, 1);
  // Without an extension there is nothing to set up, and the caller learns of it from the result.
  EXPECT_FALSE(process.initializeExternalFormat(&format));
}

using ExternalAudioFacade = facade_test::FacadeTest;

TEST_F(ExternalAudioFacade, EngineDevicesComeFromTheApplicationsDelegate) {
  NullUnit unit;
  auto appDelegate = std::make_shared<AppDeviceDelegate>();
  // Must precede the two create calls, which look to this delegate for the application's devices.
  facade->setAudioExternalDeviceDelegate(appDelegate);
  auto recordClient = std::make_shared<RTCExternalAudioRecordClient>(&unit);
  auto playerClient = std::make_shared<RTCExternalAudioPlayerClient>(&unit);
  auto record = facade->createExternalRecord(recordClient);
  auto player = facade->createExternalPlayer(playerClient);
  ASSERT_TRUE(record && player);
  EXPECT_EQ(appDelegate->recordClient, recordClient);
  EXPECT_EQ(appDelegate->playerClient, playerClient);
  // One call on each side is enough to show that the adapters lead to the application's device;
  // the full set of calls is covered above.
  EXPECT_TRUE(record->stopExternalRecord());
  EXPECT_TRUE(player->startExternalPlayer());
  EXPECT_EQ(appDelegate->device->calls, (std::vector<std::string>{"stop-record", "start-player"}));

  facade->setAudioExternalDeviceDelegate({});
  // The facade still returns an adapter once the delegate is cleared, so callers need no null
  // check, but the adapter refuses. The old delegate is still alive here, so the refusal comes
  // from the clearing and not from an expired object.
  EXPECT_FALSE(facade->createExternalRecord(recordClient)->startExternalRecord());
}

}  // namespace
