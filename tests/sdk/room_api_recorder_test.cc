/*
 * Drives a call recording through the room facade, from fetching the recorder to reading the
 * finished MP4 back. One test feeds tone chunks into the media device and ends the recording by
 * logging out; the other draws pictures into a remote view and stops the recorder itself. Both
 * write to one scratch file and learn of the end through the events delegate, so the file is
 * opened only after the stopped event was seen. The fixture also restores the shared audio
 * session's frame type, which an audio recording changes.
 */
#include <gtest/gtest.h>

#include "platform/webrtc/rtc_video_frame_buffer.h"
#include "sdk/quelo_rtc_room_api.h"
#include "tests/sdk/facade_fixture.h"
#include "tests/sdk/recorder/recorder_fixtures.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using platform::test::waitUntil;
using recorder_test::RecordingDelegate;

namespace {
constexpr RecordingDelegate::Event kFinished{QRTCMediaRecorderStateStopped,
                                             QRTCMediaRecorderErrorNone};

class RoomApiRecorderTest : public ::testing::Test {
 protected:
  void TearDown() override { RTCAudioSession::sharedInstance().setAudioFrameType(frameType_); }

  QRTCMediaRecordParam paramOf(int64_t type) {
    QRTCMediaRecordParam param;
    param.type = type;
    param.savePath = scratch.file("call.mp4");
    param.audioParam = std::make_shared<QRTCAudioRecordParam>();
    param.videoParam = std::make_shared<QRTCVideoRecordParam>();
    param.videoParam->videoWidth = 64;
    param.videoParam->videoHeight = 64;
    return param;
  }
  // The delegate is installed before the caller starts the recording, so no state change is
  // missed. It takes whatever events points to at the time of the call.
  std::shared_ptr<QRTCMediaRecorder> recorderWithEvents() {
    auto recorder = room->getRtcMediaRecorder();
    recorder->setMediaRecorderDelegate(events);
    return recorder;
  }
  bool waitForFinish() {
    return waitUntil([&] { return events->saw(kFinished); }, std::chrono::seconds(30));
  }

  // Members are destroyed in reverse order, so the pump, declared first, outlives the room and can
  // still serve work that its destruction needs.
  platform::MainQueuePump pump;
  recorder_test::ScratchDirectory scratch;
  std::shared_ptr<facade_test::RecordingDelegate> app =
      std::make_shared<facade_test::RecordingDelegate>();
  std::shared_ptr<QueloRtcRoomApi> room = QueloRtcRoomApi::initSDKWithAppID("app", "token", app);
  std::shared_ptr<RecordingDelegate> events = std::make_shared<RecordingDelegate>();
  // Read after the room is created and before the test body runs; TearDown writes this value back
  // because the audio session is a singleton that later tests share.
  int64_t frameType_ = RTCAudioSession::sharedInstance().audioFrameType();
};
}  // namespace

TEST_F(RoomApiRecorderTest, RecorderRecordsTheTappedAudioUntilLogOut) {
  struct Case {
    const char* name;
    bool appKeepsTheRecorder;
  };
  for (const auto& c : {Case{"the application keeps the recorder", true},
                        Case{"the application lets the recorder go", false}}) {
    // A new delegate for each pass: the stopped event kept from the first pass would satisfy the
    // second wait at once.
    events = std::make_shared<RecordingDelegate>();
    auto recorder = recorderWithEvents();
    // While a recorder is in use the facade hands out the same object; the check after log-out
    // expects a different one.
    EXPECT_EQ(room->getRtcMediaRecorder(), recorder) << c.name;
    RTCAudioSession& session = RTCAudioSession::sharedInstance();
    ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeAudio)),
              QRTCMediaRecorderErrorNone)
        << c.name;
    EXPECT_EQ(session.audioFrameType(), RTCAudioFrameTypeRecord) << c.name;
    // 50 chunks stamped 20 ms apart, from 1000 to 1980, make one second of sound. That is where
    // the expected duration of 1.0 below comes from.
    for (int chunk = 0; chunk < 50; ++chunk) {
      ASSERT_TRUE(waitUntil([&] { return recorder->isReadyForMoreMediaData(); })) << c.name;
      room->mediaDevice()->audioSessionGetAudioData(session, recorder_test::toneChunk(chunk), 48000,
                                                    1, 2, uint64_t(1000 + chunk * 20),
                                                    RTCAudioFrameTypeRecord);
    }
    // A weak pointer, so that the test does not itself keep the recorder alive in the case where
    // the application has let it go.
    std::weak_ptr<QRTCMediaRecorder> watched = recorder;
    if (!c.appKeepsTheRecorder) recorder.reset();
    // Log-out finishes the recording and lets the recorder go.
    room->logoutRtcRoom();
    ASSERT_TRUE(waitForFinish()) << c.name;
    EXPECT_EQ(session.audioFrameType(), RTCAudioFrameTypeNone) << c.name;
    // If the old recorder is already gone, lock() gives null and this checks that the facade still
    // returns a recorder; otherwise it checks that it is a new one.
    EXPECT_NE(room->getRtcMediaRecorder(), watched.lock()) << c.name;

    auto file = recorder_test::readMediaFile(scratch.file("call.mp4"));
    const auto* audio = file.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr) << c.name;
    EXPECT_NEAR(double(audio->decodedSamples) / 48000, 1.0, 0.05) << c.name;
    // A tone crosses zero twice per cycle, so 880 crossings a second mean 440 Hz. Lost or repeated
    // chunks would show in the duration above, a wrong rate or format here.
    EXPECT_NEAR(audio->zeroCrossingsPerSecond, 880, 25) << c.name;
  }
}

TEST_F(RoomApiRecorderTest, MixingRecordingTakesWhatTheRemoteViewsDraw) {
  auto plugin = std::make_shared<recorder_test::FakeVideoProcess>();
  plugin->echo = true;
  room->extFactory()->setExtDict({{kQueloRtcVideoProcessManager, plugin}});
  auto view = RTCRemoteVideoView::initWithDelegate({});
  view->renderer()->setSize(64, 64);
  // The user id given here, 7, is the one the mix must list once the view has drawn a frame.
  room->setRemoteDisplay(view, 7);

  auto recorder = recorderWithEvents();
  ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeVideoMixRemote)),
            QRTCMediaRecorderErrorNone);
  // Held by the test so that the list of users can still be read after the recording has stopped.
  auto mix = std::dynamic_pointer_cast<QRTCVideoStreamMixNode>(recorder->videoRecorder());
  ASSERT_TRUE(mix);
  for (int index = 0; index < 10; ++index) {
    ASSERT_TRUE(waitUntil([&] { return recorder->isReadyForMoreMediaData(); }));
    RTCVideoFrame frame;
    frame.width = frame.height = 64;
    // Frames lie 66 ms apart, so the tenth is at 594 ms. The late frame below is stamped 1 s,
    // which keeps its time moving forward.
    frame.timeStampNs = int64_t(index) * 66'000'000;
    frame.buffer = std::make_shared<RTCCVPixelBuffer>(recorder_test::patternPicture(64, 64, index));
    view->renderer()->renderFrame(frame);
  }
  EXPECT_EQ(mix->users(), std::vector<int64_t>{7});
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  ASSERT_TRUE(waitForFinish());
  auto file = recorder_test::readMediaFile(scratch.file("call.mp4"));
  ASSERT_NE(file.find(AVMEDIA_TYPE_VIDEO), nullptr);
  // The first frame makes the user join the mix; the others are mixed pictures.
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, 9);

  // Without a mixing recording the views' frames go nowhere.
  RTCVideoFrame late;
  late.width = late.height = 64;
  late.timeStampNs = 1'000'000'000;
  late.buffer = std::make_shared<RTCCVPixelBuffer>(recorder_test::patternPicture(64, 64, 0));
  view->renderer()->renderFrame(late);
  EXPECT_EQ(mix->users(), std::vector<int64_t>{7});
}
