// The facade's creation, settings, field trials, log-in and log-out.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "native/rtc_media_channel.h"
#include "platform/audio/rtc_audio_session.h"
#include "platform/foundation/notification_center.h"
#include "platform/webrtc/field_trial.h"
#include "sdk/extension/quelo_plugins.h"
#include "tests/sdk/facade_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using facade_test::FacadeTest;

using RoomApi = FacadeTest;

// The prefix has four characters, so the size check fails for a version that carries no tag after
// it.
TEST_F(RoomApi, VersionIsTheBuildTagAfterIos) {
  EXPECT_TRUE(QueloRtcRoomApi::version().starts_with("ios_")) << QueloRtcRoomApi::version();
  EXPECT_GT(QueloRtcRoomApi::version().size(), 4u);
}

// These values are what later tests start from. The settings object exists although the
// application has applied none, and there is no client before a log-in.
TEST_F(RoomApi, CreationSetsItsDefaultsAndAppliesMultiStream) {
  const auto o = facade->options();
  EXPECT_TRUE(o.enableMultiStream);
  EXPECT_TRUE(o.isEnableMicphone);
  EXPECT_TRUE(o.isEnableCamera);
  EXPECT_TRUE(o.isEnableDataChannel);
  EXPECT_TRUE(o.isEnableFec);
  EXPECT_TRUE(o.isEnableReportWatchSli);
  EXPECT_EQ(o.audioSampleRate, 48000);
  EXPECT_EQ(o.audioBitrate, -1);
  EXPECT_EQ(o.audioBitrateMode, 1);
  EXPECT_EQ(o.subscribeCount, 4);
  EXPECT_EQ(o.keyExchangeMethod, 1);
  EXPECT_EQ(o.systemScreenShareUserId, 2147483647);
  ASSERT_NE(facade->getParamSettings(), nullptr);
  EXPECT_TRUE(facade->getParamSettings()->enableMultiStream);
  EXPECT_FALSE(RTCAudioSession::sharedInstance().isAudioEnabled());
  EXPECT_EQ(facade->rtcClient(), nullptr);
}

// A room named "0" or without a name, and a user id that is zero or negative, are refused on the
// spot: the call returns false and the delegate hears exactly one error.
TEST_F(RoomApi, RefusedLogInsReport437AndMakeNoSession) {
  const std::pair<std::string, int64_t> refused[] = {{"0", 7}, {"", 7}, {"room", 0}, {"room", -5}};
  for (const auto& [room, user] : refused) {
    // Cleared for each pair, so that the comparison below sees the error of this log-in alone.
    delegate->clear();
    EXPECT_FALSE(facade->loginRtcRoomWithRoomName(room, user, "me")) << room << " " << user;
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"error:437"}) << room << " " << user;
    EXPECT_EQ(facade->rtcClient(), nullptr);
  }
}

// Follows values from the settings object through setParamSettings into the facade's options, and
// from there into the client at log-in. Changing the object is not enough by itself: a value moves
// when its type is applied.
TEST_F(RoomApi, LogInPushesTheFacadeSettingsIntoItsSession) {
  auto s = std::make_shared<RtcParameterSettings>();
  s->audioBitrate = 64;
  s->keyExchangeMethod = 2;
  s->signalChannelMode = 1;
  s->kcpServerDomain = "kcp.local";
  s->kcpServerPort = 4000;
  s->kcpEnableCrypto = false;
  s->isEnableDataChannel = true;
  s->enableMultiStream = true;
  // The signal channel type carries the mode together with the KCP host, port and crypto flag, so
  // three calls cover six values. The multi-stream flag is not applied here and is already on from
  // creation.
  for (int64_t type : {RtcParameterTypeAudioBitrate, RtcParameterTypeKeyExchangeMethod,
                       RtcParameterTypeSignalChannel}) {
    facade->setParamSettings(s, type);
  }
  // Goes straight to the facade, not through a parameter type, and must also precede the log-in
  // that copies it.
  facade->enableStatsToServer(false, "test-env");
  loginNowhere();
  auto client = facade->rtcClient();
  EXPECT_EQ(client->audioBitrte(), 64);
  EXPECT_EQ(client->keyExchangeMethod(), 2);
  EXPECT_EQ(client->signalChannelMode(), 1);
  EXPECT_EQ(client->kcpServerDomain(), "kcp.local");
  EXPECT_EQ(client->kcpServerPort(), 4000);
  EXPECT_FALSE(client->kcpEnableCrypto());
  EXPECT_TRUE(client->isEnableMultiStream());
  EXPECT_FALSE(client->isEnableStatsReportServer());
  EXPECT_EQ(client->qualityMonitorEnv(), "test-env");
  EXPECT_NE(client->factory(), nullptr);
  EXPECT_EQ(client->userId(), 7);
}

// In the data-channel mode the log-in prepares the session with the facade's subscribe
// settings before it connects.
TEST_F(RoomApi, DataChannelModeLogInAllocatesTheSessionFirst) {
  // The data-channel mode itself is not set here, as a new facade has it on. The subscribe count
  // of 2 must come back as two allocated streams on the media channel.
  auto s = std::make_shared<RtcParameterSettings>();
  s->enablePruneSignal = true;
  s->subscribeMode = 1;
  s->subscribeCount = 2;
  s->isEnableFec = false;
  for (int64_t type : {RtcParameterTypeEnablePruneSignal, RtcParameterTypeSubscribeMode,
                       RtcParameterTypeSubscribeCount, RtcParameterTypeIsEnableFec}) {
    facade->setParamSettings(s, type);
  }
  loginNowhere();
  auto client = facade->rtcClient();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->isEnableMeidaChannel());
  ASSERT_TRUE(client->mediaChannel());
  EXPECT_EQ(client->mediaChannel()->subscribeMode(), 1);
  EXPECT_EQ(client->mediaChannel()->allocatedStreams(), 2);
  EXPECT_TRUE(client->subscriberPeerConnection());
  // A closed state of 1 is what a released session reports elsewhere in these tests, so anything
  // else means the new session is still in use.
  EXPECT_NE(client->rtcClientClosedState(), 1);
}

// A session left running by a log-in without log-out is released, not kept beside the new one.
TEST_F(RoomApi, ASecondLogInReleasesTheRunningSession) {
  loginNowhere();
  auto first = facade->rtcClient();
  loginNowhere();
  auto second = facade->rtcClient();
  EXPECT_NE(first, second);
  // The old session finishes closing through work on the main queue, so the test has to pump until
  // the state changes.
  EXPECT_TRUE(pump.pumpUntil([&] { return first->rtcClientClosedState() == 1; }));
  EXPECT_NE(second->rtcClientClosedState(), 1);
}

// Views are normally set before the first log-in; only a session that is replaced takes its
// remote streams with it.
TEST_F(RoomApi, ViewsSetBeforeLogInSurviveIt) {
  // The first log-in has no session to replace and keeps the stream record of user 5. The second
  // replaces a running session, and the record goes with it.
  multiPerson();
  facade->setRemoteDisplay(facade_test::makeView(), 5);
  loginNowhere();
  EXPECT_TRUE(facade->remoteStreamRecord(5, "video"));
  loginNowhere();
  EXPECT_FALSE(facade->remoteStreamRecord(5, "video"));
}

// Log-out clears the microphone and camera flags in the facade's options, and a log-in copies
// those into its session. An application that wants them on again must therefore set them after a
// log-out.
TEST_F(RoomApi, LogOutEndsTheSessionAndTheNextLogInStartsMuted) {
  loginNowhere();
  auto client = facade->rtcClient();
  EXPECT_TRUE(client->isEnableMicphone());
  EXPECT_TRUE(facade->logoutRtcRoom());
  EXPECT_EQ(facade->rtcClient(), nullptr);
  // Read without pumping: called from the test's own thread, log-out has closed the session by the
  // time it returns. The client pointer held here keeps the object readable.
  EXPECT_EQ(client->rtcClientClosedState(), 1);
  EXPECT_FALSE(facade->options().isEnableMicphone);
  EXPECT_FALSE(facade->options().isEnableCamera);

  loginNowhere();
  EXPECT_FALSE(facade->rtcClient()->isEnableMicphone());
  EXPECT_FALSE(facade->rtcClient()->isEnableCamera());
}

// An application that logs out from a thread of its own and then ends must not leave the
// release of its session behind on the main queue.
TEST_F(RoomApi, LogOutFromAnotherThreadReturnsOnceTheSessionIsReleased) {
  loginNowhere();
  auto client = facade->rtcClient();
  std::atomic<bool> returned{false};
  // The log-out runs on a second thread while this one plays the main thread. Joining before
  // pumping could block both, as the log-out waits for work that this thread has to run.
  std::thread application([&] {
    facade->logoutRtcRoom();
    returned = true;
  });
  ASSERT_TRUE(pump.pumpUntil([&] { return returned.load(); }));
  application.join();
  // Nothing is pumped between the return of the log-out and this check, so a release still waiting
  // on the main queue would make it fail.
  EXPECT_EQ(client->rtcClientClosedState(), 1);
}

// Each log-in takes the signalling server set just before it, also when the application logs
// in from a thread of its own and sets another server right after.
TEST_F(RoomApi, ALogInFromAnotherThreadConnectsToTheServerSetBeforeIt) {
  // Capture starts before the thread does, as the connection address is observed through the log.
  platform::test::LogCapture log;
  std::atomic<bool> returned{false};
  std::thread application([&] {
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", "9", false);
    facade->loginRtcRoomWithRoomName("room", 7, "me");
    // Set directly after the log-in returns. A log-in that read the static server address later,
    // when its work reaches the main queue, would connect to port 19 instead of 9.
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", "19", false);
    returned = true;
  });
  ASSERT_TRUE(pump.pumpUntil([&] { return returned.load(); }));
  application.join();
  EXPECT_TRUE(log.contains("ws://127.0.0.1:9/janus"));
  EXPECT_FALSE(log.contains("ws://127.0.0.1:19/janus"));
  // The server address is static and outlives this facade, so it is overwritten before other tests
  // run.
  QueloRtcRoomApi::setSignalServerUrlWithSSL("", "", false);
}

// Holds the thread-optimisation queue until released, so a test sees what happens before the
// queued body runs.
class QueueGate {
 public:
  QueueGate() {
    // The task captures the shared state and not the gate itself. The member is declared last in
    // the class but is initialised before the constructor body runs, so the copy taken here is
    // valid.
    QueloRtcRoomApi::threadOptimizeQueue()->async([state = state_] {
      std::unique_lock lock(state->mutex);
      // The predicate covers both orders: if the gate was opened before the task began, the wait
      // ends at once and no notification is needed.
      state->opened.wait(lock, [&] { return state->open; });
    });
  }
  // Leaving the scope opens the gate, also when a failed assertion returns early, so the queue is
  // not left blocked for later tests.
  ~QueueGate() { open(); }
  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    // Notifying after the lock is released lets the woken task take the mutex without waiting
    // again.
    state_->opened.notify_all();
  }

 private:
  // Shared with the waiting task, which may still look at it after the gate is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits, pumping the main queue, until everything queued on the optimisation queue so far ran.
void drainOptimizeQueue(platform::MainQueuePump& pump) {
  // The flag is shared with the task because after a timeout this function returns while the task
  // may still be queued, and a local flag would then be gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  QueloRtcRoomApi::threadOptimizeQueue()->async([done] { *done = true; });
  ASSERT_TRUE(pump.pumpUntil([&] { return done->load(); }));
}

// With thread optimisation on, log-in and log-out return true once their work is queued. The gate
// holds the queue so that the state between the call and the work can be checked, and draining it
// shows the state afterwards.
TEST_F(RoomApi, ThreadOptimisationRunsLogInAndLogOutOnItsQueue) {
  auto s = std::make_shared<RtcParameterSettings>();
  s->enableThreadOptimize = true;
  facade->setParamSettings(s, RtcParameterTypeEnableThreadOptimize);
  {
    // Created before the log-in, so its blocking task is ahead of the log-in's task in the queue.
    QueueGate gate;
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", "9", false);
    EXPECT_TRUE(facade->loginRtcRoomWithRoomName("room", 7, "me"));
    EXPECT_EQ(facade->rtcClient(), nullptr);  // started, not yet run
  }
  drainOptimizeQueue(pump);
  auto client = facade->rtcClient();
  ASSERT_NE(client, nullptr);
  // The client exists once the queued body has run, but its factory appears through further work
  // on the main queue, hence the pumping.
  EXPECT_TRUE(pump.pumpUntil([&] { return client->factory() != nullptr; }));

  {
    QueueGate gate;
    EXPECT_TRUE(facade->logoutRtcRoom());
    // The flags are cleared at once; the session goes when the queue runs the body.
    EXPECT_FALSE(facade->options().isEnableMicphone);
    EXPECT_FALSE(facade->options().isEnableCamera);
    // The client is still the facade's current one while the queue is held, although the flags
    // above have already changed.
    EXPECT_EQ(facade->rtcClient(), client);
  }
  drainOptimizeQueue(pump);
  EXPECT_EQ(facade->rtcClient(), nullptr);
  // Dropping the client from the facade and closing it are separate steps; the second needs the
  // main queue.
  EXPECT_TRUE(pump.pumpUntil([&] { return client->rtcClientClosedState() == 1; }));
}

// The application keeps applying settings while log-ins and log-outs read them on the
// optimisation queue.
TEST_F(RoomApi, SettingsAppliedWhileTheQueueLogsInAndOut) {
  // Thread optimisation is applied alone first, so that even the first log-in goes through the
  // queue. The object keeps the flag on, so applying all types in the loop does not switch it off
  // again.
  auto s = std::make_shared<RtcParameterSettings>();
  s->enableThreadOptimize = true;
  s->enableMultiStream = true;
  // An object starts with these flags off, and applying all types would otherwise switch audio and
  // video off in the settings context.
  s->hasAudio = s->hasVideo = true;
  facade->setParamSettings(s, RtcParameterTypeEnableThreadOptimize);
  for (int round = 0; round < 10; ++round) {
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", "9", false);
    facade->loginRtcRoomWithRoomName("room", 7, "me");
    s->audioBitrate = round;
    s->videoFps = 10 + round;
    facade->setParamSettings(s, RtcParameterTypeAll);
    // The profile runs from 0 to 6 and then wraps, so rounds 7 to 9 use 0 to 2; the scenario
    // cycles through 0 to 3. The profile changes some of the same options that the type-all call
    // has just written.
    facade->setAudioProfile(round % 7, round % 4);
    facade->logoutRtcRoom();
    // Runs what is waiting on the main queue without waiting for the optimisation queue, so rounds
    // may overlap there.
    pump.pumpPending();
  }
  drainOptimizeQueue(pump);
  EXPECT_EQ(facade->rtcClient(), nullptr);
  // The last round, 9, set 10 + 9 = 19 frames per second. Finding it here shows that no older
  // value was written back by a log-in still in the queue.
  EXPECT_EQ(facade->settingContext()->videoEncodeParams().videoFps, 19);
}

// Four notification names map to two event types: 40000 for the device errors and 40001 for the
// configuration errors.
TEST_F(RoomApi, AudioNotificationsBecomeRoomEventsOnThePostingThread) {
  loginNowhere();
  struct Case {
    const char* name;
    int64_t type;
  } cases[] = {
      {"QRTC_iOS_ADM_Property_EnableIO_Input_Error", 40000},
      {"QRTC_iOS_ADM_BYPASS_Error", 40000},
      {"QRTC_iOS_Configuration_checkLock_Error", 40001},
      {"QRTC_iOS_Configuration_preferred_output_number_Error", 40001},
  };
  for (const Case& c : cases) {
    delegate->clear();
    std::thread poster([&] {
      platform::NotificationCenter::defaultCenter().post({c.name, "device"});
    });
    // After the join the main queue is not pumped, so the delegate can have heard the event only
    // on the posting thread.
    poster.join();
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"event:" + std::to_string(c.type)})
        << c.name;
  }
  delegate->clear();
  platform::NotificationCenter::defaultCenter().post({"QRTC_iOS_Other_Error", "device"});
  EXPECT_TRUE(delegate->calls().empty());  // not observed at all
}

// The first log-in configures the audio session from the facade's settings. A sample rate applied
// afterwards still changes the options, but neither a log-out nor a second log-in carries it to
// the session.
TEST_F(RoomApi, TheAudioSessionIsConfiguredOncePerFacade) {
  auto s = std::make_shared<RtcParameterSettings>();
  s->audioSampleRate = 16000;
  s->disableAudioMixWithOthers = false;
  facade->setParamSettings(s, RtcParameterTypeAudioSampleRate);
  facade->setParamSettings(s, RtcParameterTypeDisableAudioMixWithOthers);
  loginNowhere();
  // The configuration is written on its own queue. An empty synchronous task returns after the
  // earlier ones have run, so the value read next is settled.
  auto flushed = [] {
    QueloRtcRoomMediaDevice::configurationQueue()->sync([] {});
    return RTCAudioSession::sharedInstance().configuration();
  };
  EXPECT_EQ(flushed().sampleRate, 16000);
  EXPECT_TRUE(flushed().mixWithOthers());
  // The shared WebRTC configuration takes the rate as well, not just the active session.
  EXPECT_EQ(RTCAudioSessionConfiguration::webRTCConfiguration().sampleRate, 16000);

  s->audioSampleRate = 8000;
  facade->setParamSettings(s, RtcParameterTypeAudioSampleRate);
  facade->logoutRtcRoom();
  loginNowhere();
  // 8000 was applied before this log-in, yet the rate stays at 16000 because this facade has
  // already configured the session once.
  EXPECT_EQ(flushed().sampleRate, 16000);
}

// ---- Settings by parameter type ----

using ParameterSettings = FacadeTest;

// Every field differs from what a new facade or settings context holds.
std::shared_ptr<RtcParameterSettings> changedSettings() {
  auto s = std::make_shared<RtcParameterSettings>();
  s->hasAudio = s->hasRemoteAudio = s->hasVideo = s->hasRemoteVideo = false;
  s->isExportAudioRecord = s->isExportAudioPlayout = s->isExportAudioRecordPlayoutMix = true;
  s->isEnableExternalAudioDevice = true;
  s->enablePlayStereo = true;
  s->videoFps = 30;
  s->videoWidth = 320;
  s->videoHeight = 240;
  s->videoBitrate = 500;
  // The codec is text in this object and a number in the encode parameters, so type 15 has to turn
  // "3" into 3.
  s->videoCodecType = "3";
  s->videoCaptureParams = RtcVideoBaseParams{12, 640, 360};
  // These values differ from the single fields above, 700 against 500 for the bitrate and 480
  // against 320 for the width, so a check can tell whether type 17 or types 13 and 14 wrote them.
  RtcVideoEncodeParams video;
  video.videoFps = 20;
  video.videoWidth = 480;
  video.videoBitrate = 700;
  RtcVideoEncodeParams screen;
  screen.videoFps = 5;
  screen.videoWidth = 1920;
  screen.videoHeight = 1080;
  screen.videoBitrate = 1500;
  // The keys choose the destination: "video" feeds the encode parameters and "video_screen" the
  // separate screen-share values.
  s->videoEncodeParams =
      std::map<std::string, RtcVideoEncodeParams>{{"video", video}, {"video_screen", screen}};
  s->degradationPreference = "BALANCED";
  s->isMultiPlayerModel = true;
  s->enableBeauty = s->enableAudioProcess = s->enableVideoProcess = true;
  s->isAutoPublish = s->isAutoSubscribe = false;
  s->isEnableDataChannel = false;
  s->anchorTransInfo = std::make_shared<LiveServerInfo>("rtmp://anchor", true, false, "");
  s->roomTransInfo = std::make_shared<LiveServerInfo>("rtmp://room", false, true, "grid");
  s->networkDetectionMode = 2;
  s->audioCodecType = 1;
  s->videoMinBitrate = 100;
  s->videoMaxBitrate = 900;
  s->isEnableHighProfile = s->isEnableFixedResolution = s->disableAudioMixWithOthers = true;
  s->isEnableVideoDump = true;
  s->audioSampleRate = 16000;
  s->isVideoFramingEnhance = true;
  s->audioBitrate = 64;
  s->audioBitrateMode = 0;
  s->audioChannelTransport = 1;
  s->isSoftNsEnable = true;
  s->audioJitterBufferSize = 80;
  s->playoutDelayAudioOnly = 100;
  s->audioCodeComplex = 5;
  s->enableThreadOptimize = true;
  s->enableMultiStream = false;
  s->audioLevelEnable = true;
  s->audioLevelTopCount = 3;
  s->isEnableJitterRetransmission = true;
  s->isEnableReportWatchSli = false;
  s->disableSrtp = true;
  // Must be positive, as zero and negative ids are ignored and leave the default in place.
  s->systemScreenShareUserId = 77;
  s->signalChannelMode = 1;
  // The port and crypto flag take effect only with a host beside them, so the domain has to be set
  // for type 56 to be visible in full.
  s->kcpServerDomain = "kcp.local";
  s->kcpServerPort = 4000;
  s->kcpEnableCrypto = true;
  s->videoBgPushMode = 2;
  s->isEnableVideoPullDemote = true;
  s->enableLogQualityMonitor = s->enableLogWeakNetQuality = true;
  s->isOnlineMode = false;
  s->enablePruneSignal = true;
  s->subscribeMode = 1;
  s->subscribeCount = 2;
  s->keyExchangeMethod = 2;
  s->isEnableFec = false;
  s->isEnableNetworkQuality = true;
  return s;
}

// Each row pairs a type number with a check on the place its value should land: the facade's
// options, the settings context or the shared audio session. The numbers are written out, so
// renumbering a constant breaks the table.
TEST_F(ParameterSettings, EachTypeAppliesItsPropertiesToTheirDestination) {
  using Check = std::function<bool(QueloRtcRoomApi&)>;
  // Fetched from the facade on each use, since each row is checked against a facade of its own.
  auto ctx = [](QueloRtcRoomApi& f) { return f.settingContext(); };
  auto& session = RTCAudioSession::sharedInstance();
  // Types 2, 3, 4 and 10 share one check because all four show in hasVideo. Types 8 and 23 look
  // for the facade itself, which registers as a delegate of the audio session.
  const std::vector<std::pair<int64_t, Check>> cases = {
      {0, [&](auto& f) { return !ctx(f)->hasAudio(); }},
      {1, [&](auto& f) { return !ctx(f)->hasRemoteAudio(); }},
      {2, [&](auto& f) { return !ctx(f)->hasVideo(); }},
      {3, [&](auto& f) { return !ctx(f)->hasVideo(); }},
      {4, [&](auto& f) { return !ctx(f)->hasVideo(); }},
      {5, [&](auto&) { return session.audioFrameType() == 1000; }},
      {6, [&](auto&) { return session.audioFrameType() == 1001; }},
      {7, [&](auto&) { return session.audioFrameType() == 1003; }},
      {8, [&](auto& f) { return session.externalAudioDelegate().get() == &f; }},
      {9, [](auto& f) { return f.options().enablePlayStereo; }},
      {10, [&](auto& f) { return !ctx(f)->hasVideo(); }},
      {11, [&](auto& f) { return !ctx(f)->hasRemoteVideo(); }},
      {12,
       [&](auto& f) {
         // The frame rate goes to both the capture and the encode parameters; the size of type 13
         // does the same. Type 16 afterwards concerns capture alone.
         return ctx(f)->videoCaptureParams().videoFps == 30 &&
                ctx(f)->videoEncodeParams().videoFps == 30;
       }},
      {13,
       [&](auto& f) {
         return ctx(f)->videoCaptureParams().videoWidth == 320 &&
                ctx(f)->videoCaptureParams().videoHeight == 240 &&
                ctx(f)->videoEncodeParams().videoWidth == 320 &&
                ctx(f)->videoEncodeParams().videoHeight == 240;
       }},
      {14, [&](auto& f) { return ctx(f)->videoEncodeParams().videoBitrate == 500; }},
      {15, [&](auto& f) { return ctx(f)->videoEncodeParams().videoCodecType == 3; }},
      {16,
       [&](auto& f) {
         return ctx(f)->videoCaptureParams() == RtcVideoBaseParams{12, 640, 360};
       }},
      {17,
       [&](auto& f) {
         // One map is spread over three places. The "video" entry gives bitrate 700 and width 480,
         // the "video_screen" entry becomes 5 fps, 1500 and the text "1920x1080", and the options
         // keep the map with both entries.
         return ctx(f)->videoEncodeParams().videoBitrate == 700 &&
                ctx(f)->videoEncodeParams().videoWidth == 480 &&
                ctx(f)->screenShareVideoFps() == 5 && ctx(f)->screenShareBitrate() == 1500 &&
                ctx(f)->screenShareVideoResolution() == "1920x1080" &&
                f.options().videoEncodeParams.has_value() &&
                f.options().videoEncodeParams->size() == 2;
       }},
      {18, [](auto& f) { return f.options().degradationPreference == "BALANCED"; }},
      {19, [](auto& f) { return f.options().isMultiPersonsMode; }},
      {22, [](auto& f) { return f.options().enableBeauty; }},
      {23,
       [&](auto& f) {
         return f.options().enableAudioProcess &&
                session.externalAudioProcessDelegate().get() == &f;
       }},
      {24, [](auto& f) { return f.options().enableVideoProcess; }},
      {25, [&](auto& f) { return !ctx(f)->isAutoPublish(); }},
      {26, [&](auto& f) { return !ctx(f)->isAutoSubscribe(); }},
      {27, [](auto& f) { return !f.options().isEnableDataChannel; }},
      {28,
       [](auto& f) {
         auto info = f.options().anchorTransInfo;
         return info && info->url == "rtmp://anchor";
       }},
      {29,
       [](auto& f) {
         auto info = f.options().roomTransInfo;
         return info && info->mixTemplate == "grid";
       }},
      {30, [](auto& f) { return f.options().networkDetectionMode == 2; }},
      {31, [&](auto& f) { return ctx(f)->audioCodecType() == 1; }},
      {32, [&](auto& f) { return ctx(f)->videoMinBitrate() == 100; }},
      {33, [&](auto& f) { return ctx(f)->videoMaxBitrate() == 900; }},
      {34, [](auto& f) { return f.options().isEnableHighProfile; }},
      {35, [](auto& f) { return f.options().isEnableFixedResolution; }},
      {36, [](auto& f) { return f.options().disableAudioMixWithOthers; }},
      {37, [](auto& f) { return f.options().isEnableVideoDump; }},
      {38, [](auto& f) { return f.options().audioSampleRate == 16000; }},
      {39, [](auto& f) { return f.options().isVideoFramingEnhance; }},
      {40, [](auto& f) { return f.options().audioBitrate == 64; }},
      {41, [](auto& f) { return f.options().audioBitrateMode == 0; }},
      {42, [](auto& f) { return f.options().audioChannelTransport == 1; }},
      {43, [](auto& f) { return f.options().isSoftNSEnabel; }},
      {44, [](auto& f) { return f.options().audioJitterBufferSize == 80; }},
      {45, [](auto& f) { return f.options().palyoutDealyAudioOnly == 100; }},
      {46, [](auto& f) { return f.options().audioCodeComplex == 5; }},
      {47, [](auto& f) { return f.options().enableThreadOptimize; }},
      {48, [](auto& f) { return !f.options().enableMultiStream; }},
      {49, [](auto& f) { return f.options().audioLevelEnable; }},
      {50, [](auto& f) { return f.options().audioLevelTopCount == 3; }},
      {51, [](auto& f) { return f.options().isEnableJitterRetransmission; }},
      {52, [](auto& f) { return !f.options().isEnableReportWatchSli; }},
      {53, [](auto& f) { return f.options().isDisableSrtp; }},
      {54, [](auto& f) { return f.options().systemScreenShareUserId == 77; }},
      {56,
       [](auto& f) {
         const auto o = f.options();
         return o.signalChannelMode == 1 && o.kcpServerDomain == "kcp.local" &&
                o.kcpServerPort == 4000 && o.kcpEnableCrypto;
       }},
      {57, [&](auto& f) { return ctx(f)->videoBgPushMode() == 2; }},
      {58, [&](auto& f) { return ctx(f)->isVideoPullDemote(); }},
      {59,
       [&](auto& f) { return ctx(f)->logQualityMonitor() && ctx(f)->logWeakNetQualityReport(); }},
      {60, [&](auto& f) { return !ctx(f)->isOnlineMode(); }},
      {61, [&](auto& f) { return ctx(f)->enablePruneSignal(); }},
      {62, [](auto& f) { return f.options().subscribeMode == 1; }},
      {63, [](auto& f) { return f.options().subscribeCount == 2; }},
      {64, [](auto& f) { return f.options().keyExchangeMethod == 2; }},
      {65, [](auto& f) { return !f.options().isEnableFec; }},
      {66, [](auto& f) { return f.options().isEnableNetworkQuality; }},
  };
  const auto settings = changedSettings();
  for (const auto& [type, applied] : cases) {
    // The frame type belongs to the singleton and not to the facade, so it would carry over from
    // one row to the next.
    session.setAudioFrameType(RTCAudioFrameTypeNone);
    auto fresh = QueloRtcRoomApi::initSDKWithAppID("app", "token", delegate);
    // Proves that the check can fail. Without it, a row whose condition is true by default would
    // pass even if the type did nothing.
    ASSERT_FALSE(applied(*fresh)) << "type " << type << " already holds before it is applied";
    fresh->setParamSettings(settings, type);
    EXPECT_TRUE(applied(*fresh)) << "type " << type;
    // The facade keeps the application's own object, not a copy, whichever type is applied.
    EXPECT_EQ(fresh->getParamSettings(), settings);
  }
}

TEST_F(ParameterSettings, TypesWithoutAnEffectOnlyStoreTheObject) {
  const auto settings = changedSettings();
  // Copies taken before the loop. The settings differ from the defaults throughout, so a type that
  // did apply something would show in the comparisons.
  const auto before = facade->options();
  const auto encodeBefore = facade->settingContext()->videoEncodeParams();
  // 20, 21 and 55 lie inside the range that type 68 runs through, 67 is its last number, and 69
  // and 100 lie beyond it. None is treated as an error.
  for (int64_t type : {20, 21, 55, 67, 69, 100}) {
    facade->setParamSettings(settings, type);
    EXPECT_EQ(facade->getParamSettings(), settings) << type;
  }
  EXPECT_EQ(facade->options().audioBitrate, before.audioBitrate);
  EXPECT_EQ(facade->options().isMultiPersonsMode, before.isMultiPersonsMode);
  EXPECT_EQ(facade->settingContext()->videoEncodeParams(), encodeBefore);
  EXPECT_TRUE(facade->settingContext()->hasAudio());
}

// Type 68 applies 0 to 67 in order, so the capture record of type 16 replaces what 12 and 13
// wrote: an object without capture parameters leaves the session without any.
TEST_F(ParameterSettings, AllTypesWithoutCaptureParametersLeaveNone) {
  auto s = std::make_shared<RtcParameterSettings>();
  s->videoFps = 30;
  s->videoWidth = 320;
  s->videoHeight = 240;
  ASSERT_TRUE(facade->settingContext()->hasVideoCaptureParams());
  // Applied alone, type 12 changes the existing capture record in place. This shows that the
  // record is lost below through type 16 and not through the frame rate.
  facade->setParamSettings(s, RtcParameterTypeVideoFps);
  EXPECT_EQ(facade->settingContext()->videoCaptureParams().videoFps, 30);

  facade->setParamSettings(s, RtcParameterTypeAll);
  EXPECT_FALSE(facade->settingContext()->hasVideoCaptureParams());
  EXPECT_EQ(facade->settingContext()->videoCaptureParams(), RtcVideoBaseParams{});
  // The zero values of the object reached everything else too.
  EXPECT_FALSE(facade->settingContext()->hasAudio());
  // An untouched object holds 0 here while a new facade holds 4. Applying all types copies such
  // zeros too, so an application should fill in the whole object first.
  EXPECT_EQ(facade->options().subscribeCount, 0);
  EXPECT_EQ(facade->options().audioBitrate, 0);
  // The encode record is changed in place by 12 and 13 and kept, as type 17 had no entries.
  EXPECT_EQ(facade->settingContext()->videoEncodeParams().videoFps, 30);
}

// Some types write only under a condition: a flag that is on, a live server that qualifies, a
// positive id or a KCP host. Otherwise the earlier value stays, unlike the types that copy zeros.
TEST_F(ParameterSettings, ConditionalTypesKeepThePreviousValue) {
  auto& session = RTCAudioSession::sharedInstance();
  session.setAudioFrameType(RTCAudioFrameTypeNone);
  auto s = std::make_shared<RtcParameterSettings>();
  // With the export flags off, none of the three touches the frame type. Switching a flag off
  // again therefore does not end an export that is running.
  for (int64_t type : {5, 6, 7}) facade->setParamSettings(s, type);
  EXPECT_EQ(session.audioFrameType(), RTCAudioFrameTypeNone);
  s->isExportAudioRecord = s->isExportAudioPlayout = s->isExportAudioRecordPlayoutMix = true;
  facade->setParamSettings(s, RtcParameterTypeAll);
  // Types 5, 6 and 7 run in that order and each writes the same frame type, so with three flags on
  // the last one, the mix, remains.
  EXPECT_EQ(session.audioFrameType(), RTCAudioFrameTypeRecordPlayoutMix);

  s->anchorTransInfo = std::make_shared<LiveServerInfo>();  // not enabled
  facade->setParamSettings(s, RtcParameterTypeAnchorTransInfo);
  EXPECT_EQ(facade->options().anchorTransInfo, nullptr);
  s->anchorTransInfo = std::make_shared<LiveServerInfo>("rtmp://a", false, false, "");
  facade->setParamSettings(s, RtcParameterTypeAnchorTransInfo);
  ASSERT_NE(facade->options().anchorTransInfo, nullptr);
  EXPECT_EQ(facade->options().anchorTransInfo->url, "rtmp://a");
  // A copy: later changes of the application's object do not reach the facade.
  s->anchorTransInfo->url = "rtmp://changed";
  EXPECT_EQ(facade->options().anchorTransInfo->url, "rtmp://a");

  // The screen-share user keeps 2147483647 from creation for both the zero and the negative id.
  for (int64_t id : {0, -3}) {
    s->systemScreenShareUserId = id;
    facade->setParamSettings(s, RtcParameterTypeSystemScreenShareUserId);
    EXPECT_EQ(facade->options().systemScreenShareUserId, 2147483647);
  }

  s->signalChannelMode = 1;
  s->kcpServerPort = 4000;
  facade->setParamSettings(s, RtcParameterTypeSignalChannel);
  // The mode is stored without a host while the port of 4000 is dropped, so the two parts of this
  // type are decided separately.
  EXPECT_EQ(facade->options().signalChannelMode, 1);
  EXPECT_EQ(facade->options().kcpServerPort, 0);  // no host, no KCP values
}

// The flag records what the application wants, while the extension is built as soon as its type is
// applied. The class below does nothing; the test needs just a registered class that can be
// created.
TEST_F(ParameterSettings, ExtensionsAreBuiltWhateverTheFlag) {
  class Beauty : public QueloRtcBeautyManager {
   public:
    bool beautyEnabled() const override { return false; }
    void setupWithConfig(const RtcBeautyConfig&) override {}
    void setBeautyEnabled(bool) override {}
    void setBeautyFeature(uint64_t, std::any) override {}
    void setHumanSegEnabled(bool, const QRTCEffectParams&) override {}
    void processSampleBuffer(std::shared_ptr<RtcSampleBuffer>) override {}
    void setProcessListener(std::weak_ptr<QueloRtcBeautyProcessListener>) override {}
  };
  // Registration has to come before the type is applied, as that is when the instance is built
  // from the registry.
  RTCExtensionRegistry::shared().registerClass<Beauty>(kQueloRtcBeautyManager);
  auto s = std::make_shared<RtcParameterSettings>();  // enableBeauty NO
  facade->setParamSettings(s, RtcParameterTypeEnableBeauty);
  EXPECT_NE(facade->extFactory()->getInstanceForExtType(kQueloRtcBeautyManager), nullptr);
  // Log-out destroys the built instances with the factory.
  loginNowhere();
  facade->logoutRtcRoom();
  // The class is still registered at this point, so null means that the built instance is gone and
  // that asking for it does not build another.
  EXPECT_EQ(facade->extFactory()->getInstanceForExtType(kQueloRtcBeautyManager), nullptr);
  // The registry is shared by the process; a class left in it would be found by facades of later
  // tests.
  RTCExtensionRegistry::shared().unregisterClass(kQueloRtcBeautyManager);
}

// The profile decides rate, bitrate and stereo, and the result also carries a transport value.
// Profile 4 with scenario 2, for example, gives 48000, 96, transport 1 and stereo.
TEST_F(ParameterSettings, AudioProfiles) {
  struct Case {
    int64_t profile, scenario;
    int32_t sampleRate, bitrate;
    int64_t transport;
    bool stereo;
  } cases[] = {
      {4, 2, 48000, 96, 1, true},   {1, 0, 8000, 12, 0, false},  {2, 3, 16000, 32, 0, true},
      {6, 1, 48000, 128, 1, false}, {9, 0, 48000, -1, 0, false},  // outside the table
  };
  for (const Case& c : cases) {
    // A new facade for each row, so that the row outside the table shows the creation defaults,
    // 48000 and -1, and not what the row before it left.
    auto fresh = QueloRtcRoomApi::initSDKWithAppID("app", "token", delegate);
    EXPECT_EQ(fresh->setAudioProfile(c.profile, c.scenario), 0);
    const auto o = fresh->options();
    EXPECT_EQ(o.audioSampleRate, c.sampleRate) << c.profile;
    EXPECT_EQ(o.audioBitrate, c.bitrate) << c.profile;
    EXPECT_EQ(o.audioChannelTransport, c.transport) << c.profile;
    EXPECT_EQ(o.enablePlayStereo, c.stereo) << c.profile;
    // Profile and scenario are noted in the settings object as given, even for profile 9, which
    // changes no audio option, and the call still returns 0.
    EXPECT_EQ(fresh->getParamSettings()->audioProfileType, c.profile);
    EXPECT_EQ(fresh->getParamSettings()->audioScenario, c.scenario);
  }
}

// ---- Field trials ----

TEST(FieldTrialSettings, BuiltFromTheFacadeSettings) {
  // Needs no facade: the trials are computed from the options, the codec type and the dump path
  // alone. With default options just these four entries come out.
  const QueloRoomOptions defaults;
  auto base = buildFieldTrials(defaults, 0, "/var/tmp/");
  // WebRTC separates names and values in a trial string with slashes, so a path cannot be stored
  // as it is. Each slash becomes an at sign: "/var/tmp/" turns into "@var@tmp@".
  EXPECT_EQ(base,
            (std::map<std::string, std::string>{{"WebRTC-FlexFEC-03-Advertised", "Enabled"},
                                                {"WebRTC-FlexFEC-03", "Enabled"},
                                                {"QRTC.DumpFilePath", "@var@tmp@"},
                                                {"WebRTC-Network-UseNWPathMonitor", "Enabled"}}));

  // Each row makes one change to default options and looks at one key. An absent key and a zero
  // value are different results: a playout delay of 0 gives "0", while the default complexity
  // gives no entry.
  struct Case {
    std::function<void(QueloRoomOptions&)> change;
    // The Sli trial needs two things at once, codec type 3 and the report flag: with type 0, or
    // with the flag off, the key is missing.
    int64_t codecType;
    const char* key;
    const char* value;  // null: the key is absent
  } cases[] = {
      {[](auto& o) { o.isEnableFec = false; }, 0, "WebRTC-FlexFEC-03", nullptr},
      {[](auto& o) { o.isEnableHighProfile = true; }, 0, "WebRTC-H264HighProfile", "Enabled"},
      {[](auto& o) { o.enablePlayStereo = true; }, 0, "QRTC.AudioDevice.PlayStereo", "Enabled"},
      {[](auto& o) { o.isEnableFixedResolution = true; }, 0, "QRTC.Fixed.Resolution", "Enabled"},
      {[](auto& o) { o.isEnableJitterRetransmission = true; }, 0, "QRTC.Jitter.Retransmission",
       "Enabled"},
      {[](auto&) {}, 3, "QRTC.Extension.Sli", "Enabled"},
      {[](auto& o) { o.isEnableReportWatchSli = false; }, 3, "QRTC.Extension.Sli", nullptr},
      {[](auto&) {}, 0, "QRTC.Extension.Sli", nullptr},
      {[](auto& o) { o.isVideoFramingEnhance = true; }, 0, "QRTC.VideoFraming.Enhance", "Enabled"},
      {[](auto& o) { o.isSoftNSEnabel = true; }, 0, "QRTC.Soft.NS.Enable", "Enabled"},
      {[](auto& o) { o.palyoutDealyAudioOnly = 0; }, 0, "QRTC.Playout.Delay.AudioOnly", "0"},
      {[](auto& o) { o.audioCodeComplex = 9; }, 0, "QRTC.Audio.Codec.Complex", "9"},
      {[](auto&) {}, 0, "QRTC.Audio.Codec.Complex", nullptr},
      {[](auto&) {}, 3, "QRTC.Video.Codec.Type", "3"},
      {[](auto&) {}, 5, "QRTC.Video.Codec.Type", "5"},
      {[](auto&) {}, 0, "QRTC.Video.Codec.Type", nullptr},
      {[](auto& o) { o.networkDetectionMode = 2; }, 0, "QRTC.Network.Detection.Mode", "2"},
      {[](auto& o) { o.degradationPreference = "MAINTAIN_RESOLUTION"; }, 0,
       "QRTC-Video-Degradation-Preference", "MAINTAIN_RESOLUTION"},
  };
  for (const Case& c : cases) {
    // Defaults again for each row, so that one change cannot hide or cause the result of another.
    QueloRoomOptions options;
    c.change(options);
    auto trials = buildFieldTrials(options, c.codecType, "/tmp/");
    auto it = trials.find(c.key);
    if (c.value) {
      ASSERT_NE(it, trials.end()) << c.key;
      EXPECT_EQ(it->second, c.value) << c.key;
    } else {
      EXPECT_EQ(it, trials.end()) << c.key;
    }
  }
}

// With H.263 a log-in installs no FlexFEC trials and FEC stays off for later log-ins.
TEST_F(RoomApi, AnH263LogInInstallsItsTrialsAndTurnsFecOff) {
  // Follows the codec from the settings text to the installed trials across two log-ins. The
  // log-in also writes to the facade's own options, which is why its effect outlasts the session.
  auto s = std::make_shared<RtcParameterSettings>();
  s->videoCodecType = "3";
  facade->setParamSettings(s, RtcParameterTypeVideoCodecType);
  loginNowhere();
  EXPECT_EQ(field_trial::FindFullName("QRTC.Video.Codec.Type"), "3");
  EXPECT_TRUE(field_trial::IsEnabled("QRTC.Extension.Sli"));
  // An absent trial reads as empty text, so this means that it was not installed.
  EXPECT_EQ(field_trial::FindFullName("WebRTC-FlexFEC-03"), "");
  EXPECT_FALSE(facade->options().isEnableFec);

  s->videoCodecType = "0";
  facade->setParamSettings(s, RtcParameterTypeVideoCodecType);
  facade->logoutRtcRoom();
  loginNowhere();
  // The second log-in replaces the trials as a whole, so the codec entry of the first is gone.
  EXPECT_EQ(field_trial::FindFullName("QRTC.Video.Codec.Type"), "");
  // FlexFEC does not come back with codec 0, because the FEC option was switched off by the first
  // log-in and neither the codec type nor the log-out switches it on.
  EXPECT_EQ(field_trial::FindFullName("WebRTC-FlexFEC-03"), "");
}

}  // namespace
