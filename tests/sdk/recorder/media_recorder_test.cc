/*
 * Drives the media recorder from start to finished file, with generated pictures and a 440 Hz tone
 * in place of a camera and microphone. A delegate collects the state events, and the resulting MP4
 * is read back to count and measure what was recorded. Stopping only begins the end of a
 * recording: the file is complete when the event for "stopped, no error" arrives, so tests wait
 * for it before they open the file. Progress reports are tied to the main queue, whose time the
 * tests advance themselves.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sdk/recorder/qrtc_media_recorder.h"
#include "tests/sdk/recorder/recorder_fixtures.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using platform::test::waitUntil;
using recorder_test::frameAt;
using recorder_test::RecordingDelegate;
using recorder_test::toneChunk;
using Event = RecordingDelegate::Event;

namespace {
constexpr Event kRecording{QRTCMediaRecorderStateRecording, QRTCMediaRecorderErrorNone};
// Follows a stop that returned no error, once the file is complete. A stop with nothing to save
// reports the same state with a different error.
constexpr Event kFinished{QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorNone};

// Gives each test a recorder with a delegate attached and a folder of its own. The helpers send
// media on a 20 ms grid whose timestamps match those the picture and tone generators assume.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder->setMediaRecorderDelegate(delegate);
    // Without a folder, file("call.mp4") would come out as "/call.mp4" and the test would write to
    // the root directory.
    ASSERT_FALSE(scratch.path().empty());
  }

  // Creates new audio and video parameters on each call. They are held by shared pointers, so
  // reusing them would let a change in one recording reach the next.
  QRTCMediaRecordParam paramOf(int64_t type, const std::string& name = "call.mp4") {
    QRTCMediaRecordParam param;
    param.type = type;
    param.savePath = scratch.file(name);
    param.audioParam = std::make_shared<QRTCAudioRecordParam>();
    param.videoParam = std::make_shared<QRTCVideoRecordParam>();
    return param;
  }
  // Feeds frames and tone in time order as a call would, each once the writer has room for
  // it, so that nothing is dropped.
  void feed(int fromMs, int toMs, int fps, bool video = true, bool audio = true) {
    // Whole milliseconds, so the rate should divide 1000: 25 fps gives exactly 40 ms, while 30 fps
    // would give 33 and drift from the times that frameAt computes.
    int frameMs = 1000 / fps;
    for (int ms = fromMs; ms < toMs; ms += 20) {
      // A fatal check in a helper leaves only the helper; the calling test continues and fails at
      // its later checks.
      ASSERT_TRUE(waitUntil([&] { return recorder->isReadyForMoreMediaData(); }));
      if (audio) recorder->onAudioRecord(toneChunk(ms / 20), 48000, 1, 2, uint64_t(ms), 1000);
      // Rounds the slot's start up to the next frame time and sends the frames that fall inside
      // these 20 ms. At 25 fps, slot 20 rounds to 40, which is outside 20 to 39, so nothing is
      // sent; slot 40 gives 40 and sends frame 1.
      for (int frameAtMs = (ms + frameMs - 1) / frameMs * frameMs; video && frameAtMs < ms + 20;
           frameAtMs += frameMs) {
        sendFrame(frameAtMs / frameMs, fps);
      }
    }
  }
  // Does not wait for room, so a caller sending a long run has to check isReadyForMoreMediaData()
  // first.
  void sendFrame(int index, int fps) {
    RTCVideoBufferNode camera;
    recorder->inputVideoFrame(frameAt(index, fps), &camera);
  }
  bool waitForEvent(Event event) {
    return waitUntil([&] { return delegate->saw(event); }, 30s);
  }

  // Members are destroyed in reverse order: the recorder goes before its folder is removed, and
  // the main queue outlives both.
  platform::MainQueuePump pump;
  recorder_test::ScratchDirectory scratch;
  std::shared_ptr<QRTCMediaRecorder> recorder = std::make_shared<QRTCMediaRecorder>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};
}  // namespace

TEST_F(RecorderTest, StartsOrRefusesAsItsParametersSay) {
  struct Case {
    const char* name;
    std::function<void(QRTCMediaRecordParam&)> change;
    QRTCMediaRecorderError result;
    // The events expected by the time the start call returns. An empty list means the refusal is
    // told through the return value alone, as in the mixing row.
    std::vector<Event> events;
  };
  auto refusedWith = [](QRTCMediaRecorderError error) {
    return std::vector<Event>{{QRTCMediaRecorderStateIdle, error}};
  };
  // The interval rows sit on both sides of each limit: 1000 and 10000 are accepted, 999 and 10001
  // are not. The last three refusals concern the writer, which cannot be created or cannot begin,
  // and the folder and sample-rate rows share one error.
  const Case cases[] = {
      {"defaults", [](auto&) {}, QRTCMediaRecorderErrorNone, {kRecording}},
      {"empty path", [](auto& p) { p.savePath.clear(); }, QRTCMediaRecorderErrorEmptySavePath,
       refusedWith(QRTCMediaRecorderErrorEmptySavePath)},
      {"interval 999", [](auto& p) { p.recorderInfoUpdateInterval = 999; },
       QRTCMediaRecorderErrorInfoIntervalOutOfRange,
       refusedWith(QRTCMediaRecorderErrorInfoIntervalOutOfRange)},
      {"interval 10001", [](auto& p) { p.recorderInfoUpdateInterval = 10001; },
       QRTCMediaRecorderErrorInfoIntervalOutOfRange,
       refusedWith(QRTCMediaRecorderErrorInfoIntervalOutOfRange)},
      {"interval 1000",
       [](auto& p) { p.recorderInfoUpdateInterval = 1000; },
       QRTCMediaRecorderErrorNone,
       {kRecording}},
      {"interval 10000",
       [](auto& p) { p.recorderInfoUpdateInterval = 10000; },
       QRTCMediaRecorderErrorNone,
       {kRecording}},
      {"an old file at the path",
       [](auto& p) { std::ofstream(p.savePath) << "not a recording"; },
       QRTCMediaRecorderErrorNone,
       {kRecording}},
      {"mixing without the video-process plug-in",
       [](auto& p) { p.type = QRTCMediaRecordTypeVideoMixRemote; },
       QRTCMediaRecorderErrorMixPluginMissing,
       {}},
      {"path names a directory", [this](auto& p) { p.savePath = scratch.path(); },
       QRTCMediaRecorderErrorCreateWriterFailed,
       refusedWith(QRTCMediaRecorderErrorCreateWriterFailed)},
      {"folder that does not exist",
       [this](auto& p) { p.savePath = scratch.file("missing/call.mp4"); },
       QRTCMediaRecorderErrorStartWritingFailed,
       refusedWith(QRTCMediaRecorderErrorStartWritingFailed)},
      {"sample rate AAC cannot take", [](auto& p) { p.audioParam->sampleRate = 12345; },
       QRTCMediaRecorderErrorStartWritingFailed,
       refusedWith(QRTCMediaRecorderErrorStartWritingFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder and delegate per row, so that neither state nor events carry over from the row
    // before.
    auto own = std::make_shared<QRTCMediaRecorder>();
    auto events = std::make_shared<RecordingDelegate>();
    own->setMediaRecorderDelegate(events);
    QRTCMediaRecordParam param = paramOf(QRTCMediaRecordTypeAudioVideo);
    c.change(param);
    EXPECT_EQ(own->startRecordWithParam(param), c.result);
    // Compared without waiting, so the start event has to be delivered before startRecordWithParam
    // returns.
    EXPECT_EQ(events->events(), c.events);
    // The state must agree with the last event; a row without events stays idle.
    QRTCMediaRecorderState expected =
        c.events.empty() ? QRTCMediaRecorderStateIdle : c.events.back().first;
    EXPECT_EQ(own->recorderState(), expected);
    // Ends the recordings that did start, because the next row may use the same path.
    own->destroy();
  }
}

TEST_F(RecorderTest, StopsWithNothingRecordedAndCanStartAgain) {
  // No recording at all, and a recording that got no sample.
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNothingRecorded);
  ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeAudioVideo)),
            QRTCMediaRecorderErrorNone);
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNothingRecorded);
  // A recording that got no sample must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(scratch.file("call.mp4")));

  ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeAudio)),
            QRTCMediaRecorderErrorNone);
  feed(0, 500, 25, false, true);
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  ASSERT_TRUE(waitForEvent(kFinished));
  // A stop after the file was finished finds nothing to finish.
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNothingRecorded);
  const Event nothing{QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorNothingRecorded};
  // In order: the stop while idle, the first start, its empty stop, the audio recording, its
  // finished file, and the stop after it.
  EXPECT_EQ(delegate->events(),
            (std::vector<Event>{nothing, kRecording, nothing, kRecording, kFinished, nothing}));
}

TEST_F(RecorderTest, RefusedSecondStartLeavesTheRecordingRunning) {
  ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeVideo)),
            QRTCMediaRecorderErrorNone);
  // Sends frames 0 to 9. The later call continues at 400 ms with frames 10 to 24, so the refused
  // start in between must not cost a frame or restart the clock.
  feed(0, 400, 25, true, false);
  EXPECT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeAudio, "other.mp4")),
            QRTCMediaRecorderErrorAlreadyRecording);
  EXPECT_EQ(recorder->recorderState(), QRTCMediaRecorderStateRecording);
  feed(400, 1000, 25, true, false);
  // The last frame before 1000 ms is number 24, and 24 × 40,000 µs = 960,000.
  EXPECT_EQ(recorder->lastSessionTimeUs(), 960'000);
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  ASSERT_TRUE(waitForEvent(kFinished));
  // The refusal is reported with the state Recording, because the first recording is still
  // running.
  EXPECT_EQ(
      delegate->events(),
      (std::vector<Event>{kRecording,
                          {QRTCMediaRecorderStateRecording, QRTCMediaRecorderErrorAlreadyRecording},
                          kFinished}));
  auto file = recorder_test::readMediaFile(scratch.file("call.mp4"));
  ASSERT_TRUE(file.opened);
  ASSERT_NE(file.find(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, 25);
  EXPECT_FALSE(std::filesystem::exists(scratch.file("other.mp4")));
}

TEST_F(RecorderTest, MaximumDurationStopsInWholeSeconds) {
  QRTCMediaRecordParam param = paramOf(QRTCMediaRecordTypeVideo);
  param.maxDurationMs = 1500;
  ASSERT_EQ(recorder->startRecordWithParam(param), QRTCMediaRecorderErrorNone);
  const Event limit{QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorMaxDurationReached};
  // The limit should end the loop; 100 frames, or 4 s, is only a stop for the case that it does
  // not come. A frame at 1.52 s still counts as one whole second, below 1500 ms, and frame 50 at 2
  // s is the first to exceed it.
  for (int index = 0; index < 100 && !delegate->saw(limit); ++index) {
    ASSERT_TRUE(waitUntil([&] { return recorder->isReadyForMoreMediaData(); }));
    sendFrame(index, 25);
  }
  ASSERT_TRUE(waitForEvent(kFinished));
  // Nobody calls stopRecord here: reaching the limit reports its own stop first, and the finished
  // file follows as a separate event.
  EXPECT_EQ(delegate->events(), (std::vector<Event>{kRecording, limit, kFinished}));
  auto file = recorder_test::readMediaFile(param.savePath);
  ASSERT_NE(file.find(AVMEDIA_TYPE_VIDEO), nullptr);
  // Frames 0 to 2 s at 25 fps: the limit is seen only once a whole second more has passed.
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, 51);
}

TEST_F(RecorderTest, ProgressReportsDurationAndEstimatedSize) {
  ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeAudioVideo)),
            QRTCMediaRecorderErrorNone);
  // The two chunks are stamped 5000 and 15000 ms, so the duration must be their difference, 10000,
  // and not the last timestamp.
  recorder->onAudioRecord(toneChunk(0), 48000, 1, 2, 5000, 1000);
  recorder->onAudioRecord(toneChunk(1), 48000, 1, 2, 15000, 1000);
  EXPECT_TRUE(delegate->infos().empty());
  pump.advance(1000ms);
  ASSERT_EQ(delegate->infos().size(), 1u);
  QRTCMediaRecorderInfo info = delegate->infos()[0];
  EXPECT_EQ(info.recorderFileName, scratch.file("call.mp4"));
  EXPECT_EQ(info.durationMs, 10000);
  // 865 kbit/s for 10 s is 8650 kbit, and divided by 8 that makes 1081.25. The size comes from the
  // configured rates; two 20 ms chunks hold far less.
  EXPECT_FLOAT_EQ(info.fileSize, 1081.25f);  // 10 s of 65 + 800 kbps

  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  ASSERT_TRUE(waitForEvent(kFinished));
  // Once more as the file is finished, and no more after it.
  EXPECT_EQ(delegate->infos().size(), 2u);
  // Three more seconds on the main queue would bring further reports if the timer had survived the
  // stop.
  pump.advance(3000ms);
  EXPECT_EQ(delegate->infos().size(), 2u);
}

TEST_F(RecorderTest, MutedCameraAppendsNoFrames) {
  ASSERT_EQ(recorder->startRecordWithParam(paramOf(QRTCMediaRecordTypeVideo)),
            QRTCMediaRecorderErrorNone);
  sendFrame(0, 25);
  sendFrame(1, 25);
  recorder->muteCameraSource(true);
  EXPECT_FALSE(recorder->enableVideo());
  sendFrame(2, 25);
  // Frame 2 at 80 ms was ignored, so the time stays at frame 1. Frame 3 then lands at 120,000 µs:
  // the muted stretch remains as a gap and later frames are not moved forward.
  EXPECT_EQ(recorder->lastSessionTimeUs(), 40'000);
  recorder->muteCameraSource(false);
  sendFrame(3, 25);
  EXPECT_EQ(recorder->lastSessionTimeUs(), 120'000);
  // Destroying a running recorder also finishes its file, without a call to stopRecord.
  recorder->destroy();
  ASSERT_TRUE(waitForEvent(kFinished));
}

TEST_F(RecorderTest, FiveSecondCallIsAPlayableFile) {
  QRTCMediaRecordParam param = paramOf(QRTCMediaRecordTypeAudioVideo);
  ASSERT_EQ(recorder->startRecordWithParam(param), QRTCMediaRecorderErrorNone);
  feed(0, 5000, 25);
  // The exact count below depends on this: 5000 ms at 40 ms a frame is 125 pictures, and one
  // dropped sample would spoil it.
  EXPECT_EQ(recorder->droppedSampleCount(), 0u);
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  ASSERT_TRUE(waitForEvent(kFinished));

  const auto file = recorder_test::readMediaFile(param.savePath);
  // The result points into the summary, so the summary has to stay in scope while it is used.
  const auto* video = recorder_test::expectFiveSecondsOfPicturesAndTone(file, 720, 1280, 0.1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->decodedFrames, 125);
}

TEST_F(RecorderTest, CameraFramesOfAnotherShapeFillTheRecordedPicture) {
  QRTCMediaRecordParam param = paramOf(QRTCMediaRecordTypeVideo);
  param.videoParam->videoWidth = 320;
  param.videoParam->videoHeight = 240;
  ASSERT_EQ(recorder->startRecordWithParam(param), QRTCMediaRecorderErrorNone);
  // One node serves the whole run, unlike sendFrame, which makes a new one for each frame.
  RTCVideoBufferNode camera;
  for (int index = 0; index < 10; ++index) {
    ASSERT_TRUE(waitUntil([&] { return recorder->isReadyForMoreMediaData(); }));
    recorder->inputVideoFrame(frameAt(index, 25, 1280, 720), &camera);
  }
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  ASSERT_TRUE(waitForEvent(kFinished));
  auto file = recorder_test::readMediaFile(param.savePath);
  ASSERT_NE(file.find(AVMEDIA_TYPE_VIDEO), nullptr);
  // The size asked for wins over the camera's: 1280x720 pictures go in and 320x240 comes out, with
  // none lost.
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->width, 320);
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->height, 240);
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, 10);
}
