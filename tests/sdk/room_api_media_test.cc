// The facade's media, display and control operations on a session that nothing answers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/audio/rtc_audio_session.h"
#include "sdk/extension/quelo_plugins.h"
#include "sdk/quelo_rtc_room_main_queue.h"
#include "tests/sdk/facade_fixture.h"
#include "tests/support/nv12_pattern.h"
#include "tests/support/wait.h"

namespace {

using facade_test::FacadeTest;

using RoomApiMedia = FacadeTest;

// A camera with a front and a back side that can be told to refuse switching (a device with
// only one camera).
class FakeCamera : public QueloVideoCapturer, public QueloCameraController {
 public:
  void setFps(int32_t) override {}
  void setResolution(double, double) override {}
  void startCapture() override { capturing = true; }
  void stopCapture() override { capturing = false; }
  void switchCamera() override {
    // Counted before the refusal check, so a test can tell a switch that was asked for from one
    // that took effect.
    ++switches;
    if (canSwitch) front = !front;
  }
  bool usingFrontCamera() const override { return front; }
  void setCameraFocusPoint(double x, double y) override {
    focusX = x;
    focusY = y;
  }
  bool front = true;
  bool canSwitch = true;
  bool capturing = false;
  int switches = 0;
  // Starts outside the 0 to 1 range the focus test expects, so a focus call that never arrives
  // cannot pass for a real point.
  double focusX = -1, focusY = -1;
};

// A screen capturer whose state the test sets; counts what the facade asks of it.
class FakeScreenCapturer : public RTCScreenVideoCapturer {
 public:
  int64_t captureType() const override { return type; }
  // The tests use 1 for a running capture and 0 for an idle one. They set the field directly where
  // no real start is wanted.
  int32_t captureState() const override { return state; }
  void enableLog(bool) override {}
  void updateScreenShareParams(const QRTCScreenShareParams&) override { ++paramUpdates; }
  // Held weakly, as the interface passes it, so the fake does not keep its delegate alive.
  void setDelegate(std::weak_ptr<RTCScreenVideoCapturerDelegate> d) override { delegate = d; }
  void startCapture() override { state = 1; }
  void stopCapture() override {
    state = 0;
    ++stops;
  }
  // The setters just record their arguments. A value still at 0 therefore shows that the facade
  // never applied it to this capturer.
  void setFps(int32_t value) override { fps_ = value; }
  int32_t fps() const override { return fps_; }
  void setResolution(double w, double h) override {
    width = w;
    height = h;
  }
  void setupSystemScreenShareAppGroup(const std::string& group, const std::string&,
                                      const std::string&, const std::string&, int64_t userId,
                                      const RtcParameterSettings&,
                                      std::shared_ptr<RTCSettingContext>) override {
    appGroup = group;
    shareUserId = userId;
  }
  // The facade picks its path by this number: with 3, new parameters are handed over through
  // updateScreenShareParams, with 1 they arrive through setFps and setResolution.
  int64_t type = 1;
  int32_t state = 0;
  int paramUpdates = 0;
  int stops = 0;
  int32_t fps_ = 0;
  double width = 0, height = 0;
  std::string appGroup;
  int64_t shareUserId = 0;
  std::weak_ptr<RTCScreenVideoCapturerDelegate> delegate;
};

// The system capturer the factory makes in the host application; what it was set up with is
// kept where the test can read it, since the factory owns the instance.
class FakeSystemCapturer : public FakeScreenCapturer {
 public:
  // The base field starts at 1, so the type is changed here, before the facade can ask for it.
  FakeSystemCapturer() { type = 3; }
  void setupSystemScreenShareAppGroup(const std::string& group, const std::string& id,
                                      const std::string& token, const std::string& room,
                                      int64_t userId, const RtcParameterSettings& params,
                                      std::shared_ptr<RTCSettingContext> settings) override {
    // The base call fills the fields of this instance; the statics below carry the same values out
    // to a test that holds no pointer to it.
    FakeScreenCapturer::setupSystemScreenShareAppGroup(group, id, token, room, userId, params,
                                                       settings);
    ++setUps;
    lastAppGroup = group;
    lastUserId = userId;
  }
  // Statics outlive the instance and the test, so a test that counts set-ups must put this back to
  // 0 first.
  static inline int setUps = 0;
  static inline std::string lastAppGroup;
  static inline int64_t lastUserId = 0;
};

// One size serves the views, the generated pictures and the comparison, so a picture can be
// checked against the pattern without scaling.
constexpr int kWidth = 64, kHeight = 48;

// Builds a frame in the form a video view takes through renderFrame. It carries the test pattern
// and a timestamp of 1,000,000 ns, which is 1 ms.
RTCVideoFrame engineFrame() {
  RTCVideoFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.timeStampNs = 1'000'000;
  frame.buffer = std::make_shared<RTCCVPixelBuffer>(nv12_pattern::makePicture(kWidth, kHeight));
  return frame;
}

// The called flag separates a completion that ran with a null image from one that never ran, since
// both leave image empty.
struct Snapshot {
  bool called = false;
  std::shared_ptr<RtcPixelBuffer> image;
  int32_t code = -1;
};

// Turns the callback into a return value. The lambda writes to a local by reference, so this
// relies on the completion running before takeVideoSnapshot returns.
Snapshot snapshotOf(QueloRtcRoomApi& facade, int64_t userId, const std::string& target) {
  Snapshot result;
  facade.takeVideoSnapshot(userId, target,
                           [&](std::shared_ptr<RtcPixelBuffer> image, int32_t code) {
                             result.called = true;
                             result.image = std::move(image);
                             result.code = code;
                           });
  return result;
}

// A remote view around a video view of this SDK that has been given a size, so it draws.
std::shared_ptr<RTCRemoteVideoView> drawingView(std::shared_ptr<RTCVideoView>* sink = nullptr) {
  auto video = std::make_shared<RTCVideoView>();
  video->setSize(kWidth, kHeight);
  // Hands out the inner view because frames are pushed into it and tracks list it as their sink,
  // while the facade is given the wrapper.
  if (sink) *sink = video;
  return RTCRemoteVideoView::initWithDelegate({}, video);
}

// Puts one FakeCamera in place as both controller and capturer, so a test sees face switches and
// capture starts and stops on the same object. The local view is attached as well, which lets
// preview state be checked beside it.
class RoomApiMediaWithCamera : public RoomApiMedia {
 protected:
  void SetUp() override {
    // The base set-up goes first, so the camera and the view are put into a facade that is ready
    // for use.
    RoomApiMedia::SetUp();
    facade->mediaDevice()->setCameraController(camera);
    facade->mediaDevice()->setCameraCapturer(camera);
    facade->setLocalDisplay(local);
  }
  std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();
  std::shared_ptr<RTCLocalVideoView> local = RTCLocalVideoView::initWithDelegate();
};

TEST_F(RoomApiMedia, WithoutASessionMessagesFailAndScreenSharesReportNoClient) {
  // Each call is wrapped to return its int32_t, so one loop can check them all, and the name tells
  // which one failed.
  const std::pair<const char*, std::function<int32_t()>> calls[] = {
      {"sendMessage", [&] { return facade->sendMessage("hi"); }},
      {"sendMessage to one", [&] { return facade->sendMessage("hi", 5); }},
      {"sendMessage2", [&] { return facade->sendMessage2("hi"); }},
      {"sendMessage2WithUserId", [&] { return facade->sendMessage2WithUserId("hi", 5); }},
      {"setUserAttribute", [&] { return facade->setUserAttribute(std::string("a")); }},
      {"getUserAttribute", [&] { return facade->getUserAttribute(5); }},
      {"updateScreenShareParams", [&] { return facade->updateScreenShareParams({}); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -1) << name;
  facade->startShareAppScreen();
  facade->startShareSystemScreenWithAppGroup("group");
  // The two share starts return nothing to check; their failure arrives at the delegate as code 1,
  // once for each call.
  EXPECT_EQ(delegate->count("share-start:1"), 2u);
  EXPECT_TRUE(facade->getRemoteAudioLevels().empty());
  EXPECT_TRUE(facade->queryMessageUserListOfRoom().empty());
}

// Mode 0 keeps the target for the room and mode 1 for the anchor, while mode 2 keeps neither.
TEST_F(RoomApiMedia, LiveTargetsAreKeptByTransferMode) {
  struct Case {
    int64_t mode;
    bool room, anchor;
  } cases[] = {{0, true, false}, {1, false, true}, {2, false, false}};
  for (const auto& c : cases) {
    // A new facade for each mode, so a target kept by an earlier case cannot satisfy or spoil the
    // next one.
    auto fresh = QueloRtcRoomApi::initSDKWithAppID("app", "token", delegate);
    RtcLiveAuidoVideoParameters av;
    fresh->configLiveServerWithUrl("rtmp://live", true, false, "tpl", c.mode, av);
    const auto o = fresh->options();
    EXPECT_EQ(o.roomTransInfo != nullptr, c.room) << c.mode;
    EXPECT_EQ(o.anchorTransInfo != nullptr, c.anchor) << c.mode;
    // For mode 2 this picks the anchor target, which is null, so the field checks below are
    // skipped.
    auto kept = c.room ? o.roomTransInfo : o.anchorTransInfo;
    if (kept) {
      EXPECT_TRUE(kept->isEnable);
      EXPECT_EQ(kept->url, "rtmp://live");
      EXPECT_TRUE(kept->isMix);
      EXPECT_EQ(kept->mixTemplate, "tpl");
    }
  }
}

TEST_F(RoomApiMediaWithCamera, MuteCameraActsOnceAndStopsThePreviewAndCapture) {
  loginNowhere();
  // Set by hand so that the false expected below has to come from a stopCapture call and not from
  // the field's initial value.
  camera->capturing = true;
  facade->muteCamera(true);
  pump.pumpPending();
  EXPECT_FALSE(facade->options().isEnableCamera);
  EXPECT_FALSE(local->videoView()->enabled());
  EXPECT_FALSE(camera->capturing);
  auto client = facade->rtcClient();
  // The session's state is read on its own queue; the helper waits and returns what the lambda
  // gives back.
  EXPECT_FALSE(onSessionQueueSync(
      client, [](RTCClient& c) { return c.isMediaStreamingEnabledOfTarget("video"); }));
  // Muting again changes nothing: the camera stays stopped even if restarted meanwhile.
  camera->capturing = true;
  facade->muteCamera(true);
  EXPECT_TRUE(camera->capturing);
  facade->muteCamera(false);
  pump.pumpPending();
  EXPECT_TRUE(facade->options().isEnableCamera);
  EXPECT_TRUE(local->videoView()->enabled());
}

// Muting has to reach three places: the client's microphone flag, the streaming state of its audio
// target and the shared audio session. The last is a singleton, so toggling back also leaves it
// unmuted for whatever runs next.
TEST_F(RoomApiMedia, MuteMicphoneClearsTheSessionFlagAndMutesTheAudioSession) {
  loginNowhere();
  facade->muteMicphone(true);
  pump.pumpPending();
  auto client = facade->rtcClient();
  EXPECT_FALSE(client->isEnableMicphone());
  EXPECT_FALSE(onSessionQueueSync(
      client, [](RTCClient& c) { return c.isMediaStreamingEnabledOfTarget("audio"); }));
  EXPECT_TRUE(RTCAudioSession::sharedInstance().isMicphoneMute());
  facade->muteMicphone();  // toggles back
  pump.pumpPending();
  EXPECT_TRUE(client->isEnableMicphone());
  EXPECT_FALSE(RTCAudioSession::sharedInstance().isMicphoneMute());
}

// With two cameras the front flag goes from true to false and the preview follows. With one camera
// the switch is refused, the flag stays true, and the preview must not flip on the mere request.
TEST_F(RoomApiMediaWithCamera, SwitchesShowTheFaceTheCameraReallyUses) {
  struct Case {
    const char* name;
    bool canSwitch;
    bool expectedFront;
  } cases[] = {{"two cameras", true, false}, {"one camera", false, true}};
  for (const auto& c : cases) {
    // Both the camera and the preview go back to the front face, because the two-camera case
    // leaves them on the back one.
    camera->front = true;
    camera->canSwitch = c.canSwitch;
    local->videoView()->setCameraFace(true);
    facade->switchCamera();
    EXPECT_EQ(local->videoView()->cameraFace(), c.expectedFront) << c.name;
  }
}

TEST_F(RoomApiMediaWithCamera, SetCameraFaceSwitchesOnlyWhenTheCameraFacesTheOtherWay) {
  // The settings start with the back camera while the camera itself starts on the front one.
  facade->setCameraFace(true);
  // The camera already faces front, so asking for the front updates the settings and the preview
  // without a switch. A blind switch here would turn it to the back.
  EXPECT_EQ(camera->switches, 0);
  EXPECT_TRUE(local->videoView()->cameraFace());
  EXPECT_TRUE(facade->settingContext()->usingFrontCamera());
  facade->setCameraFace(false);
  EXPECT_EQ(camera->switches, 1);
  EXPECT_FALSE(camera->front);
  EXPECT_FALSE(local->videoView()->cameraFace());
  // A camera that cannot turn leaves the settings and the preview on the face in use.
  camera->canSwitch = false;
  // The camera is on the back and refuses to turn, so front stays false. The settings and the
  // preview are expected to read that result rather than the requested true.
  facade->setCameraFace(true);
  EXPECT_FALSE(local->videoView()->cameraFace());
  EXPECT_FALSE(facade->settingContext()->usingFrontCamera());
}

// The view's axes are exchanged for the sensor. The point is 50 down a height of 400, giving 50 /
// 400 = 0.125 for focusX, and half way across a width of 200, giving 0.5 for focusY.
TEST_F(RoomApiMediaWithCamera, FocusPointIsTurnedIntoTheSensorsSquare) {
  facade->cameraFocusWithPoint(100, 50, 200, 400);
  EXPECT_DOUBLE_EQ(camera->focusX, 0.125);
  EXPECT_DOUBLE_EQ(camera->focusY, 0.5);
}

TEST_F(RoomApiMediaWithCamera, AFullStopOfPublishingStopsTheCameraAndThePreview) {
  loginNowhere();
  camera->capturing = true;
  // Passing true asks for the full stop, which reaches the capturer and the preview and not just
  // the outgoing stream.
  facade->stopPublishStreaming(true);
  pump.pumpPending();
  EXPECT_FALSE(camera->capturing);
  EXPECT_FALSE(local->videoView()->enabled());
  // Publishing again must undo the stop for the preview too, or the user would keep looking at a
  // disabled view.
  facade->publishStreaming();
  pump.pumpPending();
  EXPECT_TRUE(local->videoView()->enabled());
}

// A capture layer of the application's own: its controllers are not the SDK's kind, yet the
// facade starts them and so must stop them too.
class OwnController : public RTCCaptureControllerInterface {
 public:
  explicit OwnController(std::shared_ptr<QueloVideoCapturer> capturer)
      : capturer_(std::move(capturer)) {}
  void startCapture() override { ++starts; }
  void stopCapture() override { ++stops; }
  // Returns a reference to the member, so the result is valid only as long as the controller
  // lives.
  const std::shared_ptr<QueloVideoCapturer>& capturer() const override { return capturer_; }
  std::shared_ptr<RTCVideoSource> outputDelegate() const override { return nullptr; }
  // Atomic because the controller is started from work on the session queue while the test reads
  // the counts on its own thread.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::shared_ptr<QueloVideoCapturer> capturer_;
};

// Makes a FakeCamera and wraps the capturer it is handed in an OwnController. The shared pointer
// in made keeps the last controller alive, so its counts can still be read after the session has
// let go of it.
class OwnCaptureFactory : public RTCCaptureFactory {
 public:
  std::shared_ptr<QueloVideoCapturer> makeCameraCapturer(int64_t) override {
    return std::make_shared<FakeCamera>();
  }
  std::shared_ptr<RTCCaptureControllerInterface> makeCaptureController(
      std::shared_ptr<QueloVideoCapturer> capturer, std::shared_ptr<RTCVideoSource>) override {
    made = std::make_shared<OwnController>(std::move(capturer));
    return made;
  }
  std::shared_ptr<OwnController> made;
};

TEST_F(RoomApiMedia, AControllerOfAnotherCaptureFactoryIsStoppedAtLogOut) {
  loginNowhere();
  auto factory = std::make_shared<OwnCaptureFactory>();
  // The factory has to be set before the capturer is created, since creation is what asks it for a
  // controller. The returned true just gives the synchronous helper a value to pass back, and
  // waiting for it means made is filled before the next check.
  onSessionQueueSync(facade->rtcClient(), [&](RTCClient& c) {
    c.setCaptureFactory(factory);
    c.createCameraCapturer();
    return true;
  });
  ASSERT_TRUE(factory->made);
  // Creating the camera capturer already starts its controller, so no separate start is needed
  // here.
  EXPECT_EQ(factory->made->starts, 1);
  facade->logoutRtcRoom();
  pump.pumpPending();
  EXPECT_EQ(factory->made->stops, 1);
}

using RoomApiMediaDisplay = RoomApiMedia;

// Separates three reasons: no view for that user and target, a view that cannot take snapshots,
// and a view that has not drawn yet. User 0 and the logged-in user 7 both mean the local view,
// which is not set here.
TEST_F(RoomApiMediaDisplay, SnapshotsReportWhyThereIsNoPicture) {
  multiPerson();
  loginNowhere(7);
  facade->setRemoteDisplay(facade_test::makeView(), 20, "video");  // cannot take snapshots
  facade->setRemoteDisplay(drawingView(), 21, "video");            // nothing drawn yet
  struct Case {
    const char* name;
    int64_t userId;
    std::string target;
    int32_t code;
  } cases[] = {
      {"no local view", 0, "video", RtcSnapshotErrorNoRenderer},
      {"own user, no local view", 7, "video", RtcSnapshotErrorNoRenderer},
      {"remote user without a record", 30, "video", RtcSnapshotErrorNoRenderer},
      {"other target of a viewed user", 20, "video_screen", RtcSnapshotErrorNoRenderer},
      {"renderer without snapshots", 20, "video", RtcSnapshotErrorNotSupported},
      {"renderer without a picture", 21, "video", RtcSnapshotErrorNoImage},
  };
  for (const auto& c : cases) {
    auto shot = snapshotOf(*facade, c.userId, c.target);
    // A failed snapshot still has to call its completion, with a code and a null image, or the
    // caller would wait for good.
    EXPECT_TRUE(shot.called) << c.name;
    EXPECT_EQ(shot.code, c.code) << c.name;
    EXPECT_EQ(shot.image, nullptr) << c.name;
  }
  // Without a completion nothing is asked of anyone.
  facade->takeVideoSnapshot(20, "video", nullptr);
}

TEST_F(RoomApiMediaDisplay, SnapshotsShowTheFrameTheViewWasGiven) {
  multiPerson();
  loginNowhere(7);
  std::shared_ptr<RTCVideoView> remoteSink;
  auto view = drawingView(&remoteSink);
  facade->setRemoteDisplay(view, 21, "video");
  // The frame goes straight into the view, so no remote track is needed for this check.
  remoteSink->renderFrame(engineFrame());
  auto local = RTCLocalVideoView::initWithDelegate();
  facade->setLocalDisplay(local);
  // The local view is fed through its buffer input, the way captured frames reach it, unlike the
  // remote one, which takes engine frames.
  local->videoView()->inputVideoFrame(
      RtcVideoFrame::initWithPixelBuffer(nv12_pattern::makePicture(kWidth, kHeight),
                                         RtcMediaTime{1, 30}),
      nullptr);
  // User 21 reads the remote view; 0 and 7 must both lead to the local one. The casts give the
  // braced list a single element type, which the loop needs to deduce it.
  for (int64_t user : {int64_t{21}, int64_t{0}, int64_t{7}}) {
    auto shot = snapshotOf(*facade, user, "video");
    EXPECT_EQ(shot.code, RtcSnapshotErrorNone) << user;
    ASSERT_NE(shot.image, nullptr) << user;
    EXPECT_EQ(nv12_pattern::differences(*shot.image, kWidth, kHeight), "") << user;
  }
}

TEST_F(RoomApiMediaDisplay, UpdateDisplayMovesThePictureAndClearsTheOldView) {
  multiPerson();
  loginNowhere(7);
  std::shared_ptr<RTCVideoView> oldSink, newSink;
  auto oldView = drawingView(&oldSink);
  auto newView = drawingView(&newSink);
  // Without a record nothing happens.
  facade->updateDisplay(newView, 21);
  // Updating moves an existing record to another view; it must not create one for a user who has
  // none.
  EXPECT_FALSE(facade->remoteStreamRecord(21, "video").has_value());

  facade->setRemoteDisplay(oldView, 21, "video");
  auto track = std::make_shared<facade_test::FakeVideoTrack>();
  // The view was registered before the track came, so the facade attaches it as a sink on arrival.
  facade->didReceiveRemoteVideoTrack(*facade->rtcClient(), track, "s21", "video", 21, "");
  ASSERT_TRUE(track->has(oldSink));
  // Gives the old view a picture first; without it, the later check that the view was cleared
  // would pass without proving anything.
  oldSink->renderFrame(engineFrame());
  ASSERT_TRUE(oldSink->latestFrame());

  facade->updateDisplay(newView, 21);
  EXPECT_FALSE(track->has(oldSink));
  EXPECT_TRUE(track->has(newSink));
  EXPECT_FALSE(oldSink->latestFrame()) << "the old view still shows the user's picture";
  EXPECT_EQ(facade->remoteStreamRecord(21, "video")->remoteVideoView, newView);
  // The new view also takes over the user's id, so it can be matched to the user it now shows.
  EXPECT_EQ(newView->userId(), 21);
}

// Without the multi-person mode the display is set with no user id, and whichever remote track
// arrives goes to that view. Setting a second view must detach the first from the track, attach
// the new one and clear the old picture.
TEST_F(RoomApiMediaDisplay, TheSinglePersonViewMovesTheTrackAndClearsTheOldView) {
  loginNowhere(7);
  std::shared_ptr<RTCVideoView> oldSink, newSink;
  auto oldView = drawingView(&oldSink);
  facade->setRemoteDisplay(oldView);
  auto track = std::make_shared<facade_test::FakeVideoTrack>();
  facade->didReceiveRemoteVideoTrack(*facade->rtcClient(), track, "s21", "video", 21, "");
  oldSink->renderFrame(engineFrame());
  facade->setRemoteDisplay(drawingView(&newSink));
  EXPECT_FALSE(track->has(oldSink));
  EXPECT_TRUE(track->has(newSink));
  EXPECT_FALSE(oldSink->latestFrame());
}

TEST_F(RoomApiMedia, AVideoProcessorMustBeABufferNode) {
  // Implements the input interface without deriving from RTCVideoBufferNode, which is the
  // difference the facade has to notice.
  class NotANode : public RTCVideoBufferInput {
   public:
    void inputVideoFrame(std::shared_ptr<RtcVideoFrame>, RTCVideoBufferOutput*) override {}
  };
  auto node = std::make_shared<RTCVideoBufferNode>();
  facade->setVideoProcessor(node);
  facade->setVideoProcessor(std::make_shared<NotANode>());
  // The unsuitable processor is turned away without an error, and the node set before it stays in
  // place.
  EXPECT_EQ(facade->customVideoProcessor(), node);
  EXPECT_EQ(facade->getRtcBeautyManager(), nullptr);
}

// Puts the fake system capturer into the extension registry for the length of each test. The
// registry is shared, so the class is taken out again afterwards; otherwise later tests would get
// the fake.
class RoomApiMediaScreenShare : public RoomApiMedia {
 protected:
  void SetUp() override {
    RoomApiMedia::SetUp();
    // The interface is declared under the key before the class that implements it is registered
    // under the same key.
    RTCExtensionRegistry::shared().registerProtocol<RTCScreenVideoCapturer>(
        kRTCScreenSystemHostCapturer);
    RTCExtensionRegistry::shared().registerClass<FakeSystemCapturer>(kRTCScreenSystemHostCapturer);
  }
  void TearDown() override {
    RTCExtensionRegistry::shared().unregisterClass(kRTCScreenSystemHostCapturer);
    RoomApiMedia::TearDown();
  }
};

TEST_F(RoomApiMediaScreenShare, AStartWhileACaptureRunsReportsFive) {
  loginNowhere();
  auto running = std::make_shared<FakeScreenCapturer>();
  // A state of 1 counts as a running capture, which makes the facade refuse the new start with
  // code 5.
  running->state = 1;
  facade->setMediaCapturer(running, "video_screen");
  facade->startShareAppScreen();
  EXPECT_TRUE(delegate->has("share-start:5"));
}

TEST_F(RoomApiMediaScreenShare, UpdateWithoutARunningCaptureReturnsMinusOne) {
  loginNowhere();
  auto idle = std::make_shared<FakeScreenCapturer>();
  facade->setMediaCapturer(idle, "video_screen");
  QRTCScreenShareParams params;
  params.videoCaptureParams.videoFps = 15;
  EXPECT_EQ(facade->updateScreenShareParams(params), -1);
  // The request carried 15, so an fps of still 0 shows that the parameters were not applied to the
  // idle capturer before the call returned -1.
  EXPECT_EQ(idle->fps(), 0);
}

TEST_F(RoomApiMediaScreenShare, TheHostApplicationMakesTheSystemCapturerOnlyWhenNotAnExtension) {
  loginNowhere();
  // The count is static and may hold set-ups from another test in the same process.
  FakeSystemCapturer::setUps = 0;
  facade->startShareSystemScreenWithAppGroup("group.app");
  EXPECT_EQ(FakeSystemCapturer::setUps, 1);
  EXPECT_EQ(FakeSystemCapturer::lastAppGroup, "group.app");
  EXPECT_EQ(FakeSystemCapturer::lastUserId, QueloRoomOptions::kDefaultSystemScreenShareUserId);
  // In the extension itself the screen is published at once, without a host capturer.
  facade->setRunningAsAppExtension(true);
  facade->startShareSystemScreenWithAppGroup("group.app");
  // The count stays at 1 from the first start, which shows that the second one made no host
  // capturer.
  EXPECT_EQ(FakeSystemCapturer::setUps, 1);
}

TEST_F(RoomApiMediaScreenShare, ParametersGoToTheHostsSystemCapturerOrApplyLocally) {
  loginNowhere();
  auto capturer = std::make_shared<FakeScreenCapturer>();
  capturer->state = 1;
  capturer->type = 3;
  facade->setMediaCapturer(capturer, "video_screen");
  QRTCScreenShareParams params;
  params.videoCaptureParams.videoFps = 12;
  params.videoCaptureParams.videoWidth = 640;
  params.videoCaptureParams.videoHeight = 360;
  // With type 3 the call is forwarded: paramUpdates goes to 1 and the fps of 12 is not set on the
  // capturer directly.
  EXPECT_EQ(facade->updateScreenShareParams(params), 0);
  EXPECT_EQ(capturer->paramUpdates, 1);
  EXPECT_EQ(capturer->fps(), 0);
  // With type 1 the same parameters take the other path: fps, width and height are set on the
  // capturer and paramUpdates stays at 1.
  capturer->type = 1;
  EXPECT_EQ(facade->updateScreenShareParams(params), 0);
  EXPECT_EQ(capturer->paramUpdates, 1);
  EXPECT_EQ(capturer->fps(), 12);
  EXPECT_EQ(capturer->width, 640);
  EXPECT_EQ(capturer->height, 360);
}

TEST_F(RoomApiMediaScreenShare, ScreenAudioGainStaysInASaneRange) {
  loginNowhere();
  auto capturer = std::make_shared<FakeScreenCapturer>();
  capturer->state = 1;
  facade->setMediaCapturer(capturer, "video_screen");
  auto client = facade->rtcClient();
  // The audio track looked up next exists only after the screen share tracks are made, so this has
  // to finish first.
  onSessionQueueAndWait(client, [](RTCClient& c) { c.createScreenShareTracks(); });
  auto track = std::dynamic_pointer_cast<RTCAudioTrack>(onSessionQueueSync(
      client, [](RTCClient& c) { return c.trackForMediaTarget("audio_screen"); }));
  ASSERT_NE(track, nullptr);
  ASSERT_NE(track->source(), nullptr);
  struct Case {
    int64_t volume;
    double gain;
  } cases[] = {{100, 1.0}, {50, 0.5}, {0, 0.0}, {-20, 0.0}, {100000, 4.0}};
  for (const auto& c : cases) {
    QRTCScreenShareParams params;
    params.audioCaptureParams.volume = c.volume;
    EXPECT_EQ(facade->updateScreenShareParams(params), 0);
    pump.pumpPending();
    EXPECT_NEAR(track->source()->volume(), c.gain, 1e-6) << c.volume;
  }
}

TEST_F(RoomApiMediaScreenShare, AStoppedCaptureIsForgottenAndReported) {
  loginNowhere();
  auto capturer = std::make_shared<FakeScreenCapturer>();
  // The fake's state is left at 1 on purpose through the whole test, even after the stop is
  // reported.
  capturer->state = 1;
  facade->setMediaCapturer(capturer, "video_screen");
  RtcCaptureError error{42, "gone"};
  facade->rtcScreenVideoCapturerDidStopped(*capturer, &error);
  EXPECT_TRUE(delegate->has("share-stopped:42"));
  // The capturer still claims to run, so -1 can only mean that the facade has dropped it.
  EXPECT_EQ(facade->updateScreenShareParams({}), -1);
  // A new start is possible again.
  delegate->clear();
  facade->startShareAppScreen();
  // Code 5 would appear if the facade still held the old capturer, whose state is still 1.
  EXPECT_FALSE(delegate->has("share-start:5"));
}

}  // namespace

namespace {
// Counts the frames that pass it.
class CountingNode : public RTCVideoBufferNode {
 public:
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, RTCVideoBufferOutput* from) override {
    ++frames;
    // The base class passes the frame on. Without this call the chain would end here, and neither
    // the preview nor the recorder would see a picture.
    RTCVideoBufferNode::inputVideoFrame(frame, from);
  }
  // Atomic because frames may arrive on a capture thread while the test polls the count.
  std::atomic<int> frames{0};
};
}  // namespace

// Checks the whole camera path with the SDK's own capturer: the processor must see frames, and
// what it passes on must reach both the recorder's input and the local view.
TEST_F(RoomApiMedia, TheCameraRunsThroughTheProcessorIntoThePreviewAndAReadyRecorder) {
  using namespace std::chrono_literals;
  auto view = std::make_shared<RTCLocalVideoView>();
  facade->setLocalDisplay(view);
  auto processor = std::make_shared<CountingNode>();
  facade->setVideoProcessor(processor);
  facade->startPreview();
  auto camera =
      std::dynamic_pointer_cast<RTCCameraVideoCapturer>(facade->mediaDevice()->cameraCapturer());
  // The cast fails if the preview did not create the SDK's camera capturer, and the frame checks
  // below would then have no source.
  ASSERT_TRUE(camera);
  auto recorderInput = std::make_shared<CountingNode>();
  // Calls the facade as the recorder does once it is ready, handing over the input node that
  // should receive frames from now on.
  facade->qrtcMediaRecorder(*facade->getRtcMediaRecorder(), recorderInput);
  pump.advance(500ms);
  ASSERT_TRUE(platform::test::waitUntil([&] { return processor->frames > 0; }));
  EXPECT_TRUE(platform::test::waitUntil([&] { return recorderInput->frames > 0; }));
  std::shared_ptr<RtcPixelBuffer> image;
  // The image is filled by reference, so the check below relies on the completion running inside
  // the snapshot call.
  view->videoView()->snapshot([&](std::shared_ptr<RtcPixelBuffer> got, int32_t) { image = got; });
  EXPECT_TRUE(image);
  facade->stopPreview();
}
