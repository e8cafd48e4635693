// Capturers, screen share, track removal and the per-connection timers of the session client.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "platform/log/log.h"
#include "platform/webrtc/rtc_video_capturer.h"
#include "sdk/capture/rtc_camera_video_capturer.h"
#include "sdk/capture/synthetic_camera_backend.h"
#include "tests/common/recording_signal_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

namespace {

// An application capturer of video with a camera face.
class AppCameraCapturer : public QueloVideoCapturer, public QueloCameraController {
 public:
  void setFps(int32_t value) override { fps = value; }
  void setResolution(double w, double h) override {
    width = w;
    height = h;
  }
  void switchCamera() override { ++switches; }
  // The face follows from the number of switches: 0 is front, 1 is back, 2 is front again. One
  // counter therefore shows both how often the client switched and where the camera ended.
  bool usingFrontCamera() const override { return switches % 2 == 0; }
  // Here and in the sizes below, -1 means the client has not called the setter yet.
  int32_t fps = -1;
  double width = -1, height = -1;
  int switches = 0;
};

// An application capturer of video only (a screen capturer).
class AppScreenCapturer : public QueloVideoCapturer {
 public:
  void setFps(int32_t value) override { fps = value; }
  void setResolution(double w, double h) override {
    width = w;
    height = h;
  }
  int32_t fps = -1;
  double width = -1, height = -1;
};

// Captures something, but not video.
class AppAudioCapturer : public QueloMediaCapturer {};

// One didCreateCapturer report. The controller is null when the client has no capture factory; the
// capturer pointer is kept so that tests can compare identity with the object they supplied.
struct CreatedCapturer {
  std::shared_ptr<QueloVideoCapturer> capturer;
  std::shared_ptr<RTCCaptureControllerInterface> controller;
  std::string target;
};

// Serves as both input and record: a test fills `capturers` to decide what the client is given,
// then reads `created` and `localStates`. The mutex covers `localStates` alone, so a test that
// reads that list has to take it too.
class MediaDelegate : public RTCClientDelegate {
 public:
  std::map<std::string, std::shared_ptr<QueloMediaCapturer>> capturers;
  std::vector<CreatedCapturer> created;
  std::mutex mutex;
  std::vector<std::string> localStates;

  std::shared_ptr<QueloMediaCapturer> getCustomCapturerForMediaTarget(
      RTCClient&, const std::string& mediaTarget) override {
    // Uses find, not operator[], so that a question about an unknown target adds no entry. A
    // missing entry and an entry holding null both reach the client as null.
    auto it = capturers.find(mediaTarget);
    return it == capturers.end() ? nullptr : it->second;
  }
  void didCreateCapturer(RTCClient&, std::shared_ptr<QueloVideoCapturer> capturer,
                         std::shared_ptr<RTCCaptureControllerInterface> controller,
                         const std::string& mediaTarget) override {
    created.push_back({capturer, controller, mediaTarget});
  }
  void didLocalStreamingStates(RTCClient&, bool publishing, int64_t, bool result) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Two digits, publishing then result: "11" is a publish that succeeded, "00" an unpublish that
    // failed. The user id is dropped.
    localStates.push_back(std::string(publishing ? "1" : "0") + (result ? "1" : "0"));
  }
};

// Gives each test a client with a capture factory and a peer connection factory, but not yet
// joined to a room. Tests that need the joined state set the flag or connect themselves.
class MediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_shared<MediaDelegate>();
    settings = std::make_shared<RTCSettingContext>();
    // The camera values (24 fps, 960x540) differ from the screen values below (10 fps, 1280x720),
    // so a mix-up of the two settings shows in the expectations.
    settings->setVideoCaptureParams(RtcVideoBaseParams{24, 960, 540});
    settings->setScreenShareVideoResolution("1280x720");
    settings->setScreenShareVideoFps(10);
    settings->setScreenShareBitrate(1500);
    client = RTCClient::initWithDelegate(delegate, "app", "token", false, settings);
    client->setCaptureFactory(std::make_shared<RTCCameraCaptureFactory>());
    // Stores the channel in the fixture as it hands it out, which lets tests read the recorded
    // calls. `channel` stays null until the client asks for one, so it must not be read before
    // that.
    client->setSignalChannelFactory([this](bool) {
      channel = std::make_shared<RecordingSignalChannel>();
      return channel;
    });
    client->createPeerConnectionFactory();
  }
  void TearDown() override {
    // Release comes before the pump: whatever is still queued then runs while the delegate, the
    // settings and the channel exist.
    client->releaseClient();
    pump.pumpPending();
  }
  // Looks a sender up by the id of its current track. A sender whose track was removed is skipped
  // and cannot be found this way. The publisher connection must exist, as it is dereferenced
  // unchecked.
  std::shared_ptr<RTCRtpSender> senderOf(const std::string& trackId) {
    for (const auto& sender : client->publisherPeerConnection()->senders()) {
      if (sender->track() && sender->track()->trackId() == trackId) return sender;
    }
    return nullptr;
  }

  // Declared first and so destroyed last: the client and everything else in the fixture go away
  // while the main queue is still there.
  platform::MainQueuePump pump;
  // Collects lines over the whole test, so a check that a line is absent has to come before the
  // step that logs it.
  platform::test::LogCapture log{platform::test::LogCapture::KeepThreshold{}};
  std::shared_ptr<MediaDelegate> delegate;
  std::shared_ptr<RTCSettingContext> settings;
  std::shared_ptr<RTCClient> client;
  std::shared_ptr<RecordingSignalChannel> channel;
};

// The camera and screen targets accept an answer only if it is a QueloVideoCapturer; for
// "audio_screen" a capturer that is no video capturer passes too. A capturer with a camera face
// also counts for the screen.
TEST_F(MediaFixture, CustomCapturersCountOnlyWhenTheyCaptureVideo) {
  struct Case {
    const char* name;
    std::string target;
    std::shared_ptr<QueloMediaCapturer> answer;
    bool taken;
  };
  auto camera = std::make_shared<AppCameraCapturer>();
  auto audio = std::make_shared<AppAudioCapturer>();
  const Case cases[] = {
      {"video capturer for the camera", "video", camera, true},
      {"audio capturer for the camera", "video", audio, false},
      {"audio capturer for the screen", "video_screen", audio, false},
      {"video capturer for the screen", "video_screen", camera, true},
      {"any capturer for another target", "audio_screen", audio, true},
      {"nothing", "video", nullptr, false},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so no answer from an earlier case remains. The last case stores an
    // explicit null.
    delegate->capturers = {{c.target, c.answer}};
    EXPECT_EQ(client->customCapturerForMediaTarget(c.target) != nullptr, c.taken) << c.name;
  }
}

TEST_F(MediaFixture, CameraCapturerIsTheCustomOneOrTheBuiltInOne) {
  // Has to be set before the capturer is made. A capturer starts on its front camera, so this
  // setting costs exactly one switchCamera call.
  settings->setUsingFrontCamera(false);
  settings->setVideoBgPushMode(2);
  // A capturer that is not a video capturer is ignored: the built-in camera is made.
  delegate->capturers = {{"video", std::make_shared<AppAudioCapturer>()}};
  // Called on its own, before any track exists: the capturer is made and reported, but its
  // controller has no source to deliver to.
  client->createCameraCapturer();
  ASSERT_EQ(delegate->created.size(), 1u);
  auto builtIn = std::dynamic_pointer_cast<RTCCameraVideoCapturer>(delegate->created[0].capturer);
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(delegate->created[0].target, "video");
  EXPECT_EQ(delegate->created[0].controller->capturer(), delegate->created[0].capturer);
  EXPECT_EQ(delegate->created[0].controller->outputDelegate(), nullptr);  // no track yet
  EXPECT_EQ(builtIn->videoBgPushMode(), 2);
  EXPECT_EQ(builtIn->fps(), 24);
  EXPECT_EQ(builtIn->resolutionWidth(), 960);
  EXPECT_FALSE(builtIn->usingFrontCamera());  // switched once to the back camera
  EXPECT_FALSE(client->trackForMediaTarget("video"));
  // Checked before the custom camera is used below, since that step logs this line.
  EXPECT_FALSE(log.contains("Using custom capturer."));

  // The application's camera is taken for the camera track and fed to its source.
  auto custom = std::make_shared<AppCameraCapturer>();
  delegate->capturers = {{"video", custom}};
  // Makes the tracks and asks the delegate for a capturer again, which adds a second report at
  // index 1. The controller now gets the new track's source as output.
  client->createLocalMediaTracks();
  ASSERT_EQ(delegate->created.size(), 2u);
  EXPECT_EQ(delegate->created[1].capturer, custom);
  auto video = std::dynamic_pointer_cast<RTCVideoTrack>(client->trackForMediaTarget("video"));
  ASSERT_TRUE(video);
  EXPECT_EQ(delegate->created[1].controller->outputDelegate(), video->source());
  EXPECT_TRUE(log.contains("Using custom capturer."));
  EXPECT_EQ(custom->fps, 24);
  EXPECT_EQ(custom->height, 540);
  // One switch takes the count from 0 (front) to 1 (back), as the setting asked for above.
  EXPECT_EQ(custom->switches, 1);
}

// A client whose owner gave it no capture factory has no camera of its own: the camera track
// and its source are still made, and an application capturer is reported without a controller.
TEST_F(MediaFixture, WithoutACaptureFactoryOnlyApplicationCapturersAreReported) {
  // Takes away the factory that SetUp installed. With no application capturer either, the next
  // call reports nothing.
  client->setCaptureFactory(nullptr);
  client->createLocalMediaTracks();
  EXPECT_TRUE(delegate->created.empty());
  auto video = std::dynamic_pointer_cast<RTCVideoTrack>(client->trackForMediaTarget("video"));
  ASSERT_TRUE(video);
  // The source takes its frame rate from the encode settings, not from the capture settings that
  // SetUp changed.
  EXPECT_EQ(video->source()->outputFps(), settings->videoEncodeParams().videoFps);

  auto custom = std::make_shared<AppCameraCapturer>();
  delegate->capturers = {{"video", custom}};
  client->createCameraCapturer();
  ASSERT_EQ(delegate->created.size(), 1u);
  EXPECT_EQ(delegate->created[0].capturer, custom);
  EXPECT_EQ(delegate->created[0].controller, nullptr);
  // The capture settings are applied to an application capturer even when no controller is made
  // for it.
  EXPECT_EQ(custom->fps, 24);
}

TEST_F(MediaFixture, TheBuiltInCameraFeedsTheTrackSourceWithNumberedPictures) {
  using namespace std::chrono_literals;
  // Set before the tracks are made, because the capturer takes its rate and size on creation. At
  // 10 fps a picture is due every 100 ms, which the counts below rely on.
  settings->setVideoCaptureParams(RtcVideoBaseParams{10, 640, 480});
  // A precondition: the picture numbers read below exist in synthetic pictures, so the test stops
  // here with any other source.
  ASSERT_EQ(RTCCameraVideoCapturer::cameraSource(), RtcCameraSource::Synthetic);
  client->createLocalMediaTracks();
  ASSERT_EQ(delegate->created.size(), 1u);
  auto controller = delegate->created[0].controller;
  auto camera = std::dynamic_pointer_cast<RTCCameraVideoCapturer>(delegate->created[0].capturer);
  ASSERT_TRUE(camera);
  auto source = controller->outputDelegate();
  ASSERT_TRUE(source);
  controller->startCapture();
  // Starting is asynchronous. Time is moved on only once the camera runs; otherwise part of the
  // second could pass without pictures.
  ASSERT_TRUE(platform::test::waitUntil([&] { return camera->isRunning(); }));
  pump.advance(1000ms);
  // One second at 10 fps with both ends included, 0, 100, ... 1000 ms, gives 11 pictures.
  // Numbering starts at 0, so the last one carries 10.
  ASSERT_TRUE(platform::test::waitUntil([&] { return source->capturedFrameCount() >= 11; }));
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(source->lastCapturedFrame().buffer);
  ASSERT_TRUE(pixels && pixels->pixelBuffer());
  EXPECT_EQ(pixels->pixelBuffer()->width, 640);
  EXPECT_EQ(capture::SyntheticCameraBackend::frameCounter(*pixels->pixelBuffer()), 10u);
  controller->stopCapture();
  // Waits for the session queue to work off what was queued before, the stop included, so that the
  // camera is idle when the test's objects go away.
  camera->sessionQueue()->sync([] {});
}

TEST_F(MediaFixture, ScreenVideoTrackOnlyWithAScreenCapturer) {
  // Without a video capturer for the screen only the screen audio track is made.
  delegate->capturers = {{"video_screen", std::make_shared<AppAudioCapturer>()}};
  client->createScreenShareTracks();
  // Screen audio has a fixed track id, as screen video has "ARDAMSv1" below; senderOf finds the
  // senders by these ids in a later test.
  EXPECT_EQ(client->trackForMediaTarget("audio_screen")->trackId(), "ARDAMSa1");
  EXPECT_FALSE(client->trackForMediaTarget("video_screen"));
  EXPECT_TRUE(delegate->created.empty());

  auto screen = std::make_shared<AppScreenCapturer>();
  delegate->capturers = {{"video_screen", screen}};
  // The audio track from the first call is already there. This call adds the video track, now that
  // the delegate answers with a video capturer.
  client->createScreenShareTracks();
  auto video =
      std::dynamic_pointer_cast<RTCVideoTrack>(client->trackForMediaTarget("video_screen"));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->trackId(), "ARDAMSv1");
  // The setting is the string "1280x720"; it is split into width 1280 and height 720 for both the
  // source and the capturer.
  EXPECT_EQ(video->source()->outputWidth(), 1280);
  EXPECT_EQ(video->source()->outputHeight(), 720);
  EXPECT_EQ(video->source()->outputFps(), 10);
  EXPECT_EQ(screen->fps, 10);
  EXPECT_EQ(screen->width, 1280);
  ASSERT_EQ(delegate->created.size(), 1u);
  EXPECT_EQ(delegate->created[0].target, "video_screen");
  EXPECT_EQ(delegate->created[0].controller->outputDelegate(), video->source());

  // A second call finds the tracks made: no new capture controller.
  client->createScreenShareTracks();
  EXPECT_EQ(delegate->created.size(), 1u);
}

TEST_F(MediaFixture, ScreenShareTransceiversLimitsRemovalAndRepublish) {
  delegate->capturers = {{"video_screen", std::make_shared<AppScreenCapturer>()}};
  // Needed for the transceivers below: without multistream the dictionary stays empty, as the next
  // test shows.
  client->setIsEnableMultiStream(true);
  // Before joining nothing is published.
  client->publishStreamingForMediaTarget("video_screen");
  EXPECT_FALSE(client->publisherPeerConnection());

  // Sets the joined flag directly instead of connecting to a room, which is enough for publishing
  // to go ahead.
  client->setIsJoinedRoom(true);
  client->publishStreamingForMediaTarget("video_screen");
  ASSERT_TRUE(client->publisherPeerConnection());
  // Publishing "video_screen" alone makes two transceivers, because the screen audio goes with it.
  ASSERT_EQ(client->mediaTransceiverDict().size(), 2u);
  auto screenVideo = client->mediaTransceiverDict().at("video_screen");
  auto screenAudio = client->mediaTransceiverDict().at("audio_screen");
  // Send-only as made; the offer's receive constraints may add receiving to it.
  auto sends = [](const std::shared_ptr<RTCRtpTransceiver>& t) {
    return t->direction() == RTCRtpTransceiverDirection::SendOnly ||
           t->direction() == RTCRtpTransceiverDirection::SendRecv;
  };
  EXPECT_TRUE(sends(screenVideo));
  EXPECT_EQ(screenVideo->sender()->streamIds(), std::vector<std::string>{"ARDAMS"});
  EXPECT_EQ(screenAudio->mediaType(), RTCRtpMediaType::Audio);

  // The screen limits reach every encoding of the screen sender once the offer exists.
  ASSERT_TRUE(pump.pumpUntil([&] {
    // Looked up afresh on each poll. The sender, its encodings and the limit can appear at
    // different moments, so all three are tested, and the list is checked for emptiness before its
    // first element is read.
    auto sender = senderOf("ARDAMSv1");
    return sender && !sender->parameters().encodings.empty() &&
           sender->parameters().encodings[0].maxBitrateBps.has_value();
  }));
  for (const auto& encoding : senderOf("ARDAMSv1")->parameters().encodings) {
    // The setting is in kbps and the encoding in bps: 1500 * 1000 = 1500000. The frame rate of 10
    // is the screen's, not the camera's 24.
    EXPECT_EQ(encoding.maxBitrateBps, 1500000);
    EXPECT_EQ(encoding.maxFramerate, 10);
  }
  // The bitrate limit belongs to the screen video; the audio sender of the same share keeps none.
  for (const auto& encoding : senderOf("ARDAMSa1")->parameters().encodings) {
    EXPECT_FALSE(encoding.maxBitrateBps.has_value());
  }

  // Stopping the targets makes their transceivers inactive without tracks; the entries stay.
  client->stopPublishStreamingForMediaTargets({"audio_screen", "video_screen"});
  EXPECT_EQ(screenVideo->direction(), RTCRtpTransceiverDirection::Inactive);
  EXPECT_EQ(screenVideo->sender()->track(), nullptr);
  EXPECT_EQ(screenAudio->sender()->track(), nullptr);
  EXPECT_FALSE(client->trackForMediaTarget("video_screen"));
  EXPECT_EQ(client->mediaTransceiverDict().size(), 2u);

  // Publishing again reuses both transceivers with new tracks.
  client->publishStreamingForMediaTarget("video_screen");
  // Compares pointers: the entry must still be the very transceiver made by the first publish, not
  // an equal new one.
  EXPECT_EQ(client->mediaTransceiverDict().at("video_screen"), screenVideo);
  EXPECT_TRUE(sends(screenVideo));
  EXPECT_EQ(screenVideo->sender()->track(), client->trackForMediaTarget("video_screen"));
  // "(null)" is how a missing error is printed, so this line records that the direction change
  // succeeded.
  EXPECT_TRUE(log.contains("remove track setDirection, err: (null)"));
}

TEST_F(MediaFixture, WithoutMultistreamScreenTracksGetNoTransceiver) {
  delegate->capturers = {{"video_screen", std::make_shared<AppScreenCapturer>()}};
  client->setIsJoinedRoom(true);
  client->publishStreamingForMediaTarget("video_screen");
  // The track is made all the same; what is missing without multistream is its transceiver.
  EXPECT_TRUE(client->trackForMediaTarget("video_screen"));
  EXPECT_TRUE(client->mediaTransceiverDict().empty());
  EXPECT_FALSE(client->transceiverForMediaTarget("video_screen"));
}

TEST_F(MediaFixture, RemovingATrackKeepsTheSenderEntry) {
  client->setIsJoinedRoom(true);
  client->createLocalMediaTracks();
  client->createPublisherPeerConnection();
  // Comes last of the three steps, since a sender needs both a track to carry and a connection to
  // belong to.
  client->addLocalSenders();
  auto sender = client->mediaSenderDict().at("video");
  ASSERT_TRUE(sender->track());

  // Clears the track in the client and in the sender, but leaves the sender in the dictionary.
  // `sender` is held from before to prove that it is the same object.
  client->removeTrackForMediaTarget("video");
  EXPECT_FALSE(client->trackForMediaTarget("video"));
  EXPECT_EQ(sender->track(), nullptr);
  EXPECT_EQ(client->mediaSenderDict().at("video"), sender);
  // A new camera track cannot get a second sender while the entry stays.
  client->createLocalMediaTracks();
  EXPECT_TRUE(client->trackForMediaTarget("video"));
  EXPECT_EQ(client->addSenderForMediaTarget("video"), nullptr);
  EXPECT_TRUE(client->trackForMediaTarget("audio"));  // other targets untouched

  // Resuming and pausing belong to the data-channel mode: nothing happens in the default mode.
  client->publishStreamingWithAudio(true, true);
  client->unpublishStreamingWithAudio(true, true, false);
  // Runs what the two calls may have queued, so that a late state report would be seen by the
  // check below.
  pump.pumpPending();
  std::lock_guard<std::mutex> lock(delegate->mutex);
  EXPECT_TRUE(delegate->localStates.empty());
}

// A subscriber offer that the engine refuses still sets up the handle's connection and timers.
Json::Value offer() {
  Json::Value jsep;
  jsep["type"] = "offer";
  // The video section has no ICE credentials, no DTLS fingerprint and no rtpmap for payload type
  // 96. answerableOffer() supplies these.
  jsep["sdp"] =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:0\r\n";
  return jsep;
}

// An offer of one video stream that the engine can answer.
Json::Value answerableOffer() {
  Json::Value jsep = offer();
  // Attributes that follow an m= line belong to that section, so appending to the text is enough
  // to complete the video section.
  jsep["sdp"] =
      jsep["sdp"].asString() +
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF\r\na=setup:actpass\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n";
  return jsep;
}

TEST_F(MediaFixture, OneSetOfTimersPerHandleAndNoneAfterRelease) {
  client->setIsEnableMultiStream(true);
  client->setAudioLevelEnable(true);
  // Joining as publisher below then starts no publish of its own, and the timers counted belong to
  // the subscriber handle.
  settings->setIsAutoPublish(false);
  client->connectToRoomWithId("r", 1, "n", false);
  client->onPublisherJoined(500);
  auto deviceInfo = client->deviceInfoTimer();
  ASSERT_TRUE(deviceInfo);

  auto stream = std::make_shared<MidInfo>();
  // Matches "a=mid:0" in the offer.
  stream->mid = "0";
  stream->feedId = 77;
  client->subscriberHandleRemoteJsep(int64_t{900}, offer(), {stream});
  // The same handle a second time, before the first offer has been worked through: it must add
  // neither a connection nor a timer.
  client->subscriberHandleRemoteJsep(int64_t{900}, offer(), {stream});
  // Waits for at least two timers, then pumps once more, so that surplus timers from the second
  // offer would break the exact count below.
  ASSERT_TRUE(pump.pumpUntil([&] { return client->statsTimerQIRecvDict()->size() >= 2; }));
  pump.pumpPending();
  EXPECT_EQ(client->peerConnectionDict().size(), 1u);
  // A copy, because the release empties the optional that holds the map. The copied pointers keep
  // the timers alive, so their validity can still be asked afterwards.
  const auto timers = *client->statsTimerQIRecvDict();
  ASSERT_EQ(timers.size(), 2u);  // the 2 s statistics and the 0.2 s network-down poll
  EXPECT_TRUE(timers.count(900));
  // Both timers share one map ordered by key: the statistics timer sits under the handle, 900, and
  // the poll under a key from 1000000000 up, hence last. That range reaches past 32 bits, so the
  // key is 64 bits wide.
  const int64_t pollKey = std::prev(timers.end())->first;
  EXPECT_GE(pollKey, 1000000000);
  EXPECT_LT(pollKey, 1000000000 + 2147483647LL);
  auto e2e = client->e2eDelayTimer();
  ASSERT_TRUE(e2e);
  ASSERT_EQ(client->audioLevelTimer().size(), 1u);
  auto audioPoll = client->audioLevelTimer().begin();
  EXPECT_EQ(audioPoll->first, 900);
  auto audioPollTimer = audioPoll->second;

  client->releaseClient();
  // The whole map is gone, not just emptied, so the optional must not be dereferenced after a
  // release.
  EXPECT_FALSE(client->statsTimerQIRecvDict().has_value());
  for (const auto& [key, timer] : timers) EXPECT_FALSE(timer->isValid()) << key;
  EXPECT_FALSE(e2e->isValid());
  EXPECT_FALSE(deviceInfo->isValid());
  EXPECT_FALSE(audioPollTimer->isValid());

  // An offer that arrives after the release makes no connection and no timer.
  client->subscriberHandleRemoteJsep(int64_t{901}, offer(), {stream});
  pump.pumpPending();
  EXPECT_TRUE(client->peerConnectionDict().empty());
}

// Offers of one subscriber handle that arrive together are applied in turn: the second waits
// until the first has its local answer, so that both are answered.
TEST_F(MediaFixture, OffersOfOneSubscriberHandleAreAnsweredInTurn) {
  client->setIsEnableMultiStream(true);
  client->connectToRoomWithId("r", 1, "n", false);
  auto stream = std::make_shared<MidInfo>();
  stream->mid = "0";
  stream->feedId = 77;
  // All three offers are handed over without pumping in between, so the later ones arrive while
  // the first is still being handled.
  for (int i = 0; i < 3; ++i) {
    client->subscriberHandleRemoteJsep(int64_t{900}, answerableOffer(), {stream});
  }
  const auto count = [&](const char* call) {
    return std::count(channel->calls.begin(), channel->calls.end(), call);
  };
  ASSERT_TRUE(pump.pumpUntil([&] {
    // Counts failures as well as answers: a refused offer ends the wait at once, and the next
    // check then reports it, instead of the wait running out.
    return count("subscriberCreateAnswer") + count("subscriberAnswerFailed") == 3;
  })) << ::testing::PrintToString(channel->calls);
  EXPECT_EQ(count("subscriberCreateAnswer"), 3) << log.all();
  EXPECT_FALSE(log.contains("subscriber set local answer error"));
}

TEST_F(MediaFixture, SingleStreamSubscriberHasNoEndToEndTimer) {
  client->connectToRoomWithId("r", 1, "n", false);
  client->subscriberHandleRemoteJsep(int64_t{900}, offer(), {});
  // Once both statistics timers exist, the handle's timers have been set up, so a missing
  // end-to-end timer is not merely one that is still to come.
  ASSERT_TRUE(pump.pumpUntil([&] { return client->statsTimerQIRecvDict()->size() >= 2; }));
  EXPECT_FALSE(client->e2eDelayTimer());
}

TEST_F(MediaFixture, NetworkDownLevelsOfReceivedVideoReachTheHandler) {
  std::vector<std::string> levels;
  client->setNetworkDownLevelHandler([&](RTCClient&, const std::string& ssrc, int32_t level) {
    levels.push_back(ssrc + ":" + std::to_string(level));
  });
  // Three reports that differ in one respect at a time from what is wanted: 11 is received video,
  // 12 is received audio, and 13 is video that is sent.
  const std::vector<RTCLegacyStatsReport> reports = {
      {0,
       "ssrc",
       "ssrc_11_recv",
       {{"ssrc", "11"}, {"mediaType", "video"}, {"networkDownLevel", "3"}}},
      {0,
       "ssrc",
       "ssrc_12_recv",
       {{"ssrc", "12"}, {"mediaType", "audio"}, {"networkDownLevel", "2"}}},
      {0,
       "ssrc",
       "ssrc_13_send",
       {{"ssrc", "13"}, {"mediaType", "video"}, {"networkDownLevel", "1"}}},
  };
  // Takes the reports as an argument and calls the handler before returning, so no connection,
  // timer or pumping is needed. Of the three, 11 alone passes, giving "11:3".
  client->pollNetworkDownState(reports);
  EXPECT_EQ(levels, std::vector<std::string>{"11:3"});
  // Two calls must return the same builder, not a new one each time.
  EXPECT_EQ(client->statsBuilder(), client->statsBuilder());
}

}  // namespace
