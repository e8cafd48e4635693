// Two applications in one room on the local room server, driven through the facade alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/field_trial.h"
#include "platform/webrtc/rtc_video_frame_buffer.h"
#include "platform/webrtc/sdp.h"
#include "platform/webrtc/synthetic_picture.h"
#include "tests/sdk/facade_fixture.h"
#include "tests/sdk/recorder/recorder_fixtures.h"
#include "tools/roomserver/room_server.h"

namespace {

using facade_test::RecordingDelegate;

// A video view that reads, from every decoded picture it draws, the frame number the sender's
// synthetic camera drew into it; a picture without a readable number is kept as none.
class NumberReadingView : public RTCVideoView {
 public:
  std::vector<std::optional<uint32_t>> numbers() const {
    std::lock_guard lock(mutex_);
    return numbers_;
  }

 protected:
  void drawFrame(const RTCVideoFrame& frame, const RTCVideoQuad&, bool) override {
    auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
    std::optional<uint32_t> number;
    if (pixels && pixels->pixelBuffer())
      number = platform::rtc::readSyntheticPictureNumber(*pixels->pixelBuffer());
    std::lock_guard lock(mutex_);
    numbers_.push_back(number);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<uint32_t>> numbers_;
};

// One application: its facade, what it heard, and its view of the other party's camera.
struct Application {
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<QueloRtcRoomApi> facade;
  std::shared_ptr<NumberReadingView> view;
  int64_t userId = 0;

  std::string streamState(int64_t user, int64_t state) const {
    return "stream:" + std::to_string(user) + ":" + std::to_string(state);
  }
};

class RoomApiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    roomserver::RoomServerOptions options;
    options.media = roomserver::MediaMode::Engine;
    options.keepRecords = true;
    auto port = server.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override {
    for (Application* app : {&alice, &bob}) {
      if (app->facade) app->facade->logoutRtcRoom();
    }
    pump.pumpPending();
    server.stop();
  }

  void create(Application& app, int64_t userId, bool sendsAudio = true) {
    app.userId = userId;
    app.facade =
        QueloRtcRoomApi::initSDKWithAppID("app", roomserver::kDevelopmentToken, app.delegate);
    auto settings = std::make_shared<RtcParameterSettings>();
    settings->hasVideo = true;
    settings->hasAudio = sendsAudio;
    settings->hasRemoteAudio = settings->hasRemoteVideo = true;
    settings->isAutoPublish = settings->isAutoSubscribe = true;
    settings->isMultiPlayerModel = true;
    settings->enableMultiStream = true;
    settings->isEnableDataChannel = true;
    settings->isOnlineMode = true;
    for (int64_t type : {0, 1, 2, 11, 19, 25, 26, 27, 48})
      app.facade->setParamSettings(settings, type);
  }
  // Shows the other party's camera in a view of its own, then logs in.
  void login(Application& app, const Application& other) {
    app.view = std::make_shared<NumberReadingView>();
    app.facade->setRemoteDisplay(RTCRemoteVideoView::initWithDelegate({}, app.view), other.userId);
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    ASSERT_TRUE(app.facade->loginRtcRoomWithRoomName("room-e2e", app.userId,
                                                     "user" + std::to_string(app.userId)));
  }
  bool waitFor(const Application& app, const std::string& call,
               std::chrono::seconds timeout = std::chrono::seconds(15)) {
    return pump.pumpUntil([&] { return app.delegate->has(call); }, timeout);
  }
  // Both are in, publish, see each other's camera and render it.
  void expectCall() {
    for (auto [app, other] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
      EXPECT_TRUE(waitFor(*app, "state:1:151")) << ::testing::PrintToString(app->delegate->calls());
      EXPECT_TRUE(waitFor(*app, app->streamState(app->userId, RtcStreamStatePublishSucceeded)))
          << ::testing::PrintToString(app->delegate->calls());
      EXPECT_TRUE(
          waitFor(*app, app->streamState(other->userId, RtcStreamStateRemoteVideoTrackAdded)))
          << ::testing::PrintToString(app->delegate->calls());
      EXPECT_TRUE(pump.pumpUntil([&] { return app->view->framesRendered() > 0; },
                                 std::chrono::seconds(15)));
    }
    // The arrival notice carries the application's view of that user.
    for (const auto& info : alice.delegate->streams()) {
      if (info->streamState == RtcStreamStateRemoteVideoTrackAdded) {
        EXPECT_NE(info->remoteView, nullptr);
        EXPECT_EQ(info->streamDesc, "video");
      }
    }
    EXPECT_TRUE(waitFor(alice, "event:" + std::to_string(RtcRoomEventTypeLocalJoined)));
    EXPECT_TRUE(waitFor(alice, "event:" + std::to_string(rtcRoomEventTypeForRenderStep(6))));
  }

  platform::MainQueuePump pump;
  roomserver::RoomServer server;
  uint16_t port_ = 0;
  Application alice;
  Application bob;
};

TEST_F(RoomApiEndToEnd, TwoApplicationsCallExchangeMessagesAndAdministerTheRoom) {
  create(alice, 1001);
  create(bob, 1002);
  login(alice, bob);
  login(bob, alice);
  expectCall();

  // Each application's camera (the synthetic one) runs while it is in the room.
  std::vector<std::shared_ptr<RTCCameraVideoCapturer>> cameras;
  for (Application* app : {&alice, &bob}) {
    cameras.push_back(std::dynamic_pointer_cast<RTCCameraVideoCapturer>(
        app->facade->mediaDevice()->cameraCapturer()));
    ASSERT_TRUE(cameras.back());
    EXPECT_TRUE(pump.pumpUntil([&] { return cameras.back()->isRunning(); }));
  }

  // Messages: through the signalling channel, and over the data channels to one user.
  EXPECT_EQ(alice.facade->sendMessage2("hello over signalling"), 0);
  EXPECT_TRUE(waitFor(bob, "signal-message:hello over signalling"))
      << ::testing::PrintToString(bob.delegate->calls());
  EXPECT_TRUE(pump.pumpUntil(
      [&] {
        alice.facade->sendMessage("hello over data", bob.userId);
        return pump.pumpUntil([&] { return bob.delegate->has("dc-message:hello over data"); },
                              std::chrono::milliseconds(200));
      },
      std::chrono::seconds(15)))
      << ::testing::PrintToString(bob.delegate->calls());

  // Administration: alice mutes bob's forwarding, then kicks him out.
  alice.facade->shutUpUserWithId(bob.userId, true);
  EXPECT_TRUE(pump.pumpUntil([&] {
    return bob.delegate->has("event:" + std::to_string(RtcRoomEventTypeForwardPartial)) ||
           bob.delegate->has("event:" + std::to_string(RtcRoomEventTypeForwardFull));
  })) << ::testing::PrintToString(bob.delegate->calls());
  alice.facade->kickOffUserWithId(bob.userId);
  EXPECT_TRUE(waitFor(bob, "event:" + std::to_string(RtcRoomEventTypeKickedOut)))
      << ::testing::PrintToString(bob.delegate->calls());
  // Alice hears that bob's streams are gone.
  EXPECT_TRUE(waitFor(alice, alice.streamState(bob.userId, RtcStreamStateRemoteVideoTrackRemoved)))
      << ::testing::PrintToString(alice.delegate->calls());

  EXPECT_TRUE(alice.facade->logoutRtcRoom());
  EXPECT_TRUE(bob.facade->logoutRtcRoom());
  EXPECT_EQ(alice.facade->rtcClient(), nullptr);
  EXPECT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("destroy").size() >= 1; }));
  for (const auto& camera : cameras)
    EXPECT_TRUE(pump.pumpUntil([&] { return !camera->isRunning(); }));
}

// The same facades log in a second time: streams are bound and callbacks delivered again.
TEST_F(RoomApiEndToEnd, TheSameFacadesWorkAgainAfterLoggingOut) {
  create(alice, 2001);
  create(bob, 2002);
  login(alice, bob);
  login(bob, alice);
  expectCall();
  alice.facade->logoutRtcRoom();
  bob.facade->logoutRtcRoom();
  pump.pumpPending();

  for (Application* app : {&alice, &bob}) app->delegate->clear();
  // The first log-out turned the microphone and camera flags off; the second sessions start
  // with them off and are reported and bound as the first were.
  login(alice, bob);
  login(bob, alice);
  expectCall();
  EXPECT_TRUE(alice.facade->remoteStreamRecord(bob.userId, "video"));
  EXPECT_FALSE(alice.facade->rtcClient()->isEnableCamera());
  EXPECT_EQ(alice.facade->sendMessage2("second time"), 0);
  EXPECT_TRUE(waitFor(bob, "signal-message:second time"));
}

}  // namespace

namespace {

// The same room, with the renderers' events reaching the session (server statistics on).
class RendererEventsEndToEnd : public RoomApiEndToEnd {};

TEST_F(RendererEventsEndToEnd, FirstFrameAndAVideoPauseReachTheSession) {
  create(alice, 1001);
  create(bob, 1002);
  bob.facade->enableStatsToServer(true, "test-env");
  login(alice, bob);
  login(bob, alice);
  expectCall();
  EXPECT_TRUE(waitFor(bob, "event:" + std::to_string(RtcRoomEventTypeFirstRemoteVideoFrame)))
      << ::testing::PrintToString(bob.delegate->calls());
  // Without server statistics the facade does not listen to its renderers.
  EXPECT_FALSE(
      alice.delegate->has("event:" + std::to_string(RtcRoomEventTypeFirstRemoteVideoFrame)));

  auto record = bob.facade->rtcClient()->remoteSli(alice.userId);
  ASSERT_TRUE(record);
  // Alice's camera stops sending: an inactive encoding sends no frames at all.
  auto setVideoActive = [&](bool active) {
    for (const auto& sender : alice.facade->rtcClient()->publisherPeerConnection()->senders()) {
      if (!sender->track() || sender->track()->kind() != kRTCMediaStreamTrackKindVideo) continue;
      auto params = sender->parameters();
      for (auto& encoding : params.encodings) encoding.isActive = active;
      ASSERT_TRUE(sender->setParameters(params));
    }
  };
  setVideoActive(false);
  ASSERT_TRUE(pump.pumpInRealTime([&] { return record->tsVidoePlayPauseStart() != 0; }));

  // Frames again: the pause ends.
  setVideoActive(true);
  EXPECT_TRUE(pump.pumpInRealTime([&] { return record->tsVidoePlayPauseStart() == 0; }));
}

}  // namespace

namespace {

// The same room, bob showing alice's camera in a view of the SDK's own.
class VideoViewEndToEnd : public RoomApiEndToEnd {};

class SizeRecorder : public RTCRemoteVideoViewDelegate {
 public:
  void remoteVideoView(RTCRemoteVideoView&, RTCVideoSize size) override { sizes.push_back(size); }
  std::vector<RTCVideoSize> sizes;  // main queue only
};

TEST_F(VideoViewEndToEnd, ARemoteViewShowsTheOtherPartysFramesAndTheirSize) {
  create(alice, 1001);
  create(bob, 1002);
  auto sizes = std::make_shared<SizeRecorder>();
  auto view = RTCRemoteVideoView::initWithDelegate(sizes);
  bob.facade->setRemoteDisplay(view, alice.userId);
  login(alice, bob);
  login(bob, alice);  // keeps the view set first
  auto shown = std::dynamic_pointer_cast<RTCVideoView>(view->videoView());
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(pump.pumpUntil([&] { return shown->framesRendered() > 2 && !sizes->sizes.empty(); },
                             std::chrono::seconds(15)))
      << shown->framesRendered() << " frames";
  ASSERT_FALSE(sizes->sizes.empty());
  EXPECT_GT(sizes->sizes.back().width, 0);
  EXPECT_EQ(view->remoteVideoSize(), sizes->sizes.back());
  EXPECT_EQ(view->userId(), alice.userId);
  ASSERT_TRUE(shown->latestFrame());
  EXPECT_EQ(double(shown->latestFrame()->width), sizes->sizes.back().width);
  const uint64_t drawn = shown->framesRendered();
  EXPECT_TRUE(pump.pumpUntil([&] { return shown->framesRendered() > drawn; }));
}

}  // namespace

namespace {

class RoomApiMediaEndToEnd : public RoomApiEndToEnd {};

// The facade's receive switches reach the room: the server's final replies take the other
// party's streams away and bring its video back.
TEST_F(RoomApiMediaEndToEnd, SubscriptionSwitchesOffAndOnThroughTheRoom) {
  create(alice, 3001);
  create(bob, 3002);
  login(alice, bob);
  login(bob, alice);
  expectCall();
  alice.delegate->clear();
  alice.facade->stopSubscribeStreaming({bob.userId});
  EXPECT_TRUE(waitFor(alice, alice.streamState(bob.userId, RtcStreamStateRemoteOffSucceeded)))
      << ::testing::PrintToString(alice.delegate->calls());
  alice.facade->subscribeVideoStreaming(bob.userId);
  EXPECT_TRUE(waitFor(alice, alice.streamState(bob.userId, RtcStreamStateRemoteOnSucceeded)))
      << ::testing::PrintToString(alice.delegate->calls());
}

// Each party's remote view shows the other's camera: the numbers the synthetic camera draws are
// read back from the decoded pictures and advance from frame to frame (the engine may drop
// frames, never repeat or reorder them).
TEST_F(RoomApiMediaEndToEnd, EachRemoteViewShowsTheOtherCamerasAdvancingFrameNumbers) {
  create(alice, 3101);
  create(bob, 3102);
  login(alice, bob);
  login(bob, alice);
  expectCall();
  // Until now the manual clock stood still, so each camera, which times its frames on the
  // installed clock, had drawn only its first frame; from here the clock keeps up with real
  // time as an application's would, and what is checked starts with the first later frame.
  constexpr size_t kFrames = 10;
  for (Application* app : {&alice, &bob}) {
    size_t before = 0;
    EXPECT_TRUE(pump.pumpInRealTime([&] {
      const auto numbers = app->view->numbers();
      for (before = 0; before < numbers.size(); ++before)
        if (numbers[before] && *numbers[before] > 0) return true;
      return false;
    })) << app->userId
        << " was shown no camera frame after the first";
    EXPECT_TRUE(pump.pumpInRealTime([&] {
      return app->view->numbers().size() >= before + kFrames;
    })) << app->userId
        << " drew " << app->view->numbers().size() - before << " frames";
    const auto all = app->view->numbers();
    const std::vector<std::optional<uint32_t>> numbers(all.begin() + std::ptrdiff_t(before),
                                                       all.end());
    ASSERT_GE(numbers.size(), kFrames);
    std::string seen;
    for (const auto& number : numbers) seen += (number ? std::to_string(*number) : "?") + " ";
    for (size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_TRUE(numbers[i]) << "frame " << i << " shown to " << app->userId
                              << " carries no readable number: " << seen;
      if (i > 0) {
        EXPECT_GT(*numbers[i], *numbers[i - 1])
            << "frame " << i << " shown to " << app->userId << ": " << seen;
      }
    }
  }
}

}  // namespace

namespace {

// The same room, alice recording her side of the call through the facade with the default
// audio path: the engine's tone stands in for her microphone.
class RecorderEndToEnd : public RoomApiEndToEnd {
 protected:
  recorder_test::ScratchDirectory scratch;
};

TEST_F(RecorderEndToEnd, FiveSecondsOfTheCallAreReadBackAsH264AndAac) {
  using Recorded = recorder_test::RecordingDelegate;
  constexpr Recorded::Event kLimitReached{QRTCMediaRecorderStateStopped,
                                          QRTCMediaRecorderErrorMaxDurationReached};
  constexpr Recorded::Event kFinished{QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorNone};
  constexpr int kWidth = 320, kHeight = 240;
  create(alice, 4001);
  // The audio session is the process's: a second sender of audio in this process would be
  // heard by alice's recorder as a second microphone.
  create(bob, 4002, false);
  login(alice, bob);
  login(bob, alice);
  expectCall();

  auto events = std::make_shared<Recorded>();
  auto recorder = alice.facade->getRtcMediaRecorder();
  recorder->setMediaRecorderDelegate(events);
  QRTCMediaRecordParam param;
  param.type = QRTCMediaRecordTypeAudioVideo;
  param.savePath = scratch.file("call.mp4");
  param.maxDurationMs = 5000;
  param.audioParam = std::make_shared<QRTCAudioRecordParam>();
  param.audioParam->numberOfChannel = 1;
  param.audioParam->sampleRate = 48000;
  param.audioParam->audioBitrate = 64;
  param.videoParam = std::make_shared<QRTCVideoRecordParam>();
  param.videoParam->videoWidth = kWidth;
  param.videoParam->videoHeight = kHeight;
  param.videoParam->videoFps = 15;
  param.videoParam->videoBitrate = 300;
  ASSERT_EQ(recorder->startRecordWithParam(param), QRTCMediaRecorderErrorNone);

  // The recorder's own limit ends the recording once 5 s of the call's media are in; the
  // final state follows when the file is written out. The camera and the recorder's clock run
  // on the installed clock, kept in step with real time here.
  EXPECT_TRUE(
      pump.pumpInRealTime([&] { return events->saw(kLimitReached); }, std::chrono::seconds(30)))
      << ::testing::PrintToString(events->events());
  ASSERT_TRUE(pump.pumpInRealTime([&] { return events->saw(kFinished); }, std::chrono::seconds(30)))
      << ::testing::PrintToString(events->events());

  // What alice sent: her camera's pictures at the size asked and the engine's tone.
  const auto file = recorder_test::readMediaFile(scratch.file("call.mp4"));
  const auto* video =
      recorder_test::expectFiveSecondsOfPicturesAndTone(file, kWidth, kHeight, 0.25);
  ASSERT_NE(video, nullptr);
  EXPECT_GT(video->decodedFrames, 5 * 10);
}

}  // namespace

namespace {

// Both clients choose H.263 (the codec-type setting): the room server answers their offers and
// offers their streams to each other in it, and each renders the other's decoded pictures after
// the first-frame event.
class H263EndToEnd : public RoomApiEndToEnd {
 protected:
  void TearDown() override {
    RoomApiEndToEnd::TearDown();
    RTCInitFieldTrialDictionary({});  // the log-ins installed the trial for the process
  }
  void chooseH263(Application& app) {
    auto settings = std::make_shared<RtcParameterSettings>();
    settings->videoCodecType = "3";
    app.facade->setParamSettings(settings, RtcParameterTypeVideoCodecType);
    app.facade->enableStatsToServer(true, "test-env");
  }
  // The codec of the first video format of the description the server gave a connection.
  static std::string firstRemoteVideoCodec(const std::shared_ptr<RTCPeerConnection>& connection) {
    auto description = connection ? connection->remoteDescription() : nullptr;
    auto parsed = description ? platform::rtc::parseSdp(description->sdp(), nullptr) : std::nullopt;
    if (!parsed) return "no description";
    for (const auto& m : parsed->media) {
      if (m.kind != "video" || m.formats.empty()) continue;
      const auto* codec = m.codec(std::atoi(m.formats[0].c_str()));
      return codec ? codec->name : "no codec";
    }
    return "no video";
  }
  // The connection on which the client receives the other party's stream.
  static std::shared_ptr<RTCPeerConnection> subscriberConnection(RTCClient& client) {
    if (auto connection = client.subscriberPeerConnection()) return connection;
    for (const auto& [handle, record] : client.peerConnectionDict()) {
      if (handle != client.publisherHandleId() && record && record->connection)
        return record->connection;
    }
    return nullptr;
  }
};

TEST_F(H263EndToEnd, TwoClientsSeeEachOthersDecodedPicturesWithFirstFrameEvents) {
  create(alice, 4101);
  create(bob, 4102);
  chooseH263(alice);
  chooseH263(bob);
  login(alice, bob);
  login(bob, alice);
  expectCall();
  for (Application* app : {&alice, &bob}) {
    EXPECT_TRUE(waitFor(*app, "event:" + std::to_string(RtcRoomEventTypeFirstRemoteVideoFrame)))
        << ::testing::PrintToString(app->delegate->calls());
    auto client = app->facade->rtcClient();
    ASSERT_TRUE(client);
    // The server's answer took H.263; its offers of the other's stream carry it too, or no
    // decoder of the H.263 pair would make the pictures below.
    EXPECT_EQ("H263", firstRemoteVideoCodec(client->publisherPeerConnection()));
    EXPECT_EQ("H263", firstRemoteVideoCodec(subscriberConnection(*client)));
    const uint64_t drawn = app->view->framesRendered();
    EXPECT_TRUE(pump.pumpInRealTime([&] { return app->view->framesRendered() >= drawn + 5; }))
        << app->userId << " drew " << app->view->framesRendered() - drawn << " more frames";
    auto frame = app->view->latestFrame();
    ASSERT_TRUE(frame);
    auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame->buffer);
    ASSERT_TRUE(pixels && pixels->pixelBuffer()) << "a decoded picture";
    EXPECT_TRUE(RtcIsCompleteNV12(*pixels->pixelBuffer()));
    EXPECT_GT(frame->width, 0);
  }
}

}  // namespace
