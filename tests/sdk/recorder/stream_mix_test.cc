/*
 * Checks how pictures of several users become one: the rectangle each gets, the order the users
 * stand in and what the video plug-in is told. Frames enter the mix node from a camera source for
 * the local user, or with a user id for a remote one. The node hands frames and rectangles to the
 * plug-in, whose finished picture returns through a callback and goes on to the output targets. A
 * user's first frame causes a full update, later ones single updates. The layouts are tested
 * alone, the node with a fake plug-in, and the last test records a whole file.
 */
#include <gtest/gtest.h>

#include "sdk/recorder/qrtc_video_stream_mix_node.h"
#include "tests/sdk/recorder/recorder_fixtures.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/wait.h"

using platform::test::waitUntil;
using recorder_test::frameAt;

using recorder_test::FakeVideoProcess;

namespace {
// Multiples of 0.2 and thirds have no exact binary form, so rectangles are compared within a
// margin far smaller than a pixel.
constexpr double kTolerance = 1e-6;

void expectRect(const RtcRect& actual, const RtcRect& expected) {
  EXPECT_NEAR(actual.x, expected.x, kTolerance);
  EXPECT_NEAR(actual.y, expected.y, kTolerance);
  EXPECT_NEAR(actual.width, expected.width, kTolerance);
  EXPECT_NEAR(actual.height, expected.height, kTolerance);
}

// GoogleTest builds a new fixture for each test, so no test sees users or recorded updates left by
// another.
class StreamMixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node->setMainUserId(kLocal);
    node->setProcessManager(plugin);
  }
  // The overload that takes a source node carries no user id; the node files the frame under the
  // main user id, which SetUp must therefore set first.
  void localFrame(int index = 0) {
    RTCVideoBufferNode camera;
    node->inputVideoFrame(frameAt(index, 25, 64, 64), &camera);
  }
  void remoteFrame(int64_t user, int index = 0) {
    node->inputVideoFrame(frameAt(index, 25, 64, 64), user);
  }

  static constexpr int64_t kLocal = 100;
  std::shared_ptr<QRTCVideoStreamMixNode> node = std::make_shared<QRTCVideoStreamMixNode>();
  std::shared_ptr<FakeVideoProcess> plugin = std::make_shared<FakeVideoProcess>();
};
}  // namespace

TEST(RecorderStreamMixLayout, RectanglesByLayoutCountAndIndex) {
  struct Case {
    int64_t type;
    uint64_t mixCount, maxCount, index;
    RtcRect expected;
  };
  // A row gives the type, users in the mix, users allowed, index and expected rectangle in
  // fractions of the picture. With six tiled users, index 5 is in column 5 % 2 = 1 and row 5 / 2 =
  // 2 of three, so x is 0.5 and y is 2/3. With six PIP users, index 5 is the fifth small picture
  // from the right, so x is 1 - 5 * 0.2 = 0. Seven tiled users get an empty rectangle although
  // eight are allowed.
  const Case cases[] = {
      // PIP: the first fills the picture, the rest line the bottom edge from the right.
      {0, 3, 6, 0, {0, 0, 1, 1}},
      {0, 3, 6, 1, {0.8, 0.8, 0.2, 0.2}},
      {0, 3, 6, 2, {0.6, 0.8, 0.2, 0.2}},
      {0, 6, 6, 5, {0.0, 0.8, 0.2, 0.2}},
      // PasTile: a column on the right, from the top.
      {1, 3, 6, 0, {0, 0, 0.8, 1}},
      {1, 3, 6, 1, {0.8, 0, 0.2, 0.2}},
      {1, 3, 6, 2, {0.8, 0.2, 0.2, 0.2}},
      // Tile: two columns, rows by count.
      {2, 2, 6, 1, {0.5, 0, 0.5, 1}},
      {2, 3, 6, 0, {0, 0, 0.5, 0.5}},
      {2, 3, 6, 1, {0.5, 0, 0.5, 0.5}},
      {2, 3, 6, 2, {0, 0.5, 0.5, 0.5}},
      {2, 6, 6, 5, {0.5, 2.0 / 3, 0.5, 1.0 / 3}},
      {2, 7, 8, 0, {}},
      // One user fills the picture whatever the layout; indexes outside the mix get nothing.
      {0, 1, 6, 0, {0, 0, 1, 1}},
      {1, 1, 6, 0, {0, 0, 1, 1}},
      {2, 1, 6, 0, {0, 0, 1, 1}},
      {0, 3, 6, 4, {}},
      {0, 6, 6, 6, {}},
      // An unknown type is PIP.
      {7, 3, 6, 1, {0.8, 0.8, 0.2, 0.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " count " << c.mixCount << " index " << c.index);
    auto layout = QRTCVideoStreamMixLayout::newLayoutWithType(c.type);
    layout->setMixCount(c.mixCount);
    layout->setMaxCount(c.maxCount);
    expectRect(layout->videoMixLayoutAtIndex(c.index), c.expected);
  }
}

TEST_F(StreamMixTest, LocalUserTakesTheMainSlotOfEachLayout) {
  struct Case {
    int64_t layoutType;
    std::vector<int64_t> order;
  };
  // The local frame arrives first in each case, so {1, kLocal, 2} can only come from the node
  // putting the first remote user ahead of the local one.
  const Case cases[] = {
      {QRTCVideoStreamMixLayoutTypePIP, {1, kLocal, 2}},
      {QRTCVideoStreamMixLayoutTypePasTile, {1, kLocal, 2}},
      {QRTCVideoStreamMixLayoutTypeTile, {kLocal, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layoutType);
    // Users stay in a node once they have joined, so each layout needs a fresh one. It gets no
    // plug-in, as only the order is checked.
    node = std::make_shared<QRTCVideoStreamMixNode>();
    node->setMainUserId(kLocal);
    node->setLayoutType(c.layoutType);
    localFrame();
    remoteFrame(1);
    remoteFrame(2);
    EXPECT_EQ(node->users(), c.order);
  }
}

TEST_F(StreamMixTest, PipWithTwoRemoteUsersPutsTheLocalUserSecond) {
  node->setLayoutType(QRTCVideoStreamMixLayoutTypePIP);
  localFrame();
  remoteFrame(1);
  remoteFrame(2);
  ASSERT_EQ(node->users(), (std::vector<int64_t>{1, kLocal, 2}));
  auto layouts = node->userLayouts();
  // Stops the test here if the size is wrong, before the indexing below reads past the end.
  ASSERT_EQ(layouts.size(), 3u);
  expectRect(layouts[0], {0, 0, 1, 1});
  expectRect(layouts[1], {0.8, 0.8, 0.2, 0.2});
  expectRect(layouts[2], {0.6, 0.8, 0.2, 0.2});
  // Each arrival handed the plug-in every user's latest frame with the rectangles.
  ASSERT_EQ(plugin->fullUpdates.size(), 3u);
  EXPECT_EQ(plugin->fullUpdates.back().first.size(), 3u);
  EXPECT_EQ(plugin->fullUpdates.back().second.size(), 3u);
}

TEST_F(StreamMixTest, LaterFramesUpdateTheirSlotAndRemovalRelaysOut) {
  node->setLayoutType(QRTCVideoStreamMixLayoutTypeTile);
  localFrame(0);
  remoteFrame(1, 0);
  remoteFrame(2, 0);
  remoteFrame(2, 1);
  ASSERT_EQ(plugin->singleUpdates.size(), 1u);
  // The tile order is {kLocal, 1, 2}, so user 2 sits at index 2, the number the plug-in gets with
  // the frame.
  EXPECT_EQ(plugin->singleUpdates[0].second, 2u);
  // Frame 1 at 25 frames a second is 1/25 s, or 40,000 microseconds, which shows that the newer
  // frame was passed on.
  EXPECT_EQ(plugin->singleUpdates[0].first->time.value, 40'000);

  node->removeSource(1);
  EXPECT_EQ(node->users(), (std::vector<int64_t>{kLocal, 2}));
  // Three joins and one removal make four full updates; the later frame of user 2 counted as a
  // single one.
  ASSERT_EQ(plugin->fullUpdates.size(), 4u);
  EXPECT_EQ(plugin->fullUpdates.back().first.size(), 2u);
  expectRect(plugin->fullUpdates.back().second[1], {0.5, 0, 0.5, 1});
  node->removeSource(99);  // not in the mix
  node->addSource(99);     // a user joins with its first frame only
  EXPECT_EQ(plugin->fullUpdates.size(), 4u);
  EXPECT_EQ(node->users(), (std::vector<int64_t>{kLocal, 2}));
}

TEST_F(StreamMixTest, SeventhUserIsNotAdmitted) {
  localFrame();
  // The local user and users 1 to 5 fill the default limit of six.
  for (int64_t user = 1; user <= 5; ++user) remoteFrame(user);
  EXPECT_EQ(node->users().size(), 6u);
  // Both kinds of update are summed, because a refused frame must cause neither.
  size_t updates = plugin->fullUpdates.size() + plugin->singleUpdates.size();
  remoteFrame(6, 1);
  EXPECT_EQ(plugin->fullUpdates.size() + plugin->singleUpdates.size(), updates);
  std::vector<int64_t> users = node->users();
  EXPECT_EQ(std::count(users.begin(), users.end(), 6), 0);

  // Lowering the limit trims the users already in the mix at once, without waiting for another
  // frame.
  node->setMaxCount(3);
  EXPECT_EQ(node->users().size(), 3u);
  EXPECT_EQ(node->userLayouts().size(), 3u);
}

TEST_F(StreamMixTest, MixedPicturesGoOnToTheTargets) {
  class Sink : public RTCVideoBufferInput {
   public:
    void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, RTCVideoBufferOutput*) override {
      frames.push_back(frame);
    }
    std::vector<std::shared_ptr<RtcVideoFrame>> frames;
  };
  auto sink = std::make_shared<Sink>();
  node->addOutputTarget(sink);
  EXPECT_TRUE(node->needCopyBuffer());
  auto sample = std::make_shared<RtcSampleBuffer>();
  sample->imageBuffer = recorder_test::patternPicture(64, 64, 3);
  sample->presentationTime = {7, 25, 1, 0};
  node->qrtcVideoProcessManagerStreamMix(*plugin, sample);
  // A sample without a picture is dropped, so the sink still holds one frame.
  node->qrtcVideoProcessManagerStreamMix(*plugin, std::make_shared<RtcSampleBuffer>());
  ASSERT_EQ(sink->frames.size(), 1u);
  EXPECT_EQ(sink->frames[0]->pixelBuffer, sample->imageBuffer);
  EXPECT_EQ(sink->frames[0]->time, sample->presentationTime);
}

TEST(RecorderStreamMix, MixingRecordingWritesThePluginsPictures) {
  // Declared first and so destroyed last, after the recorder and delegate that may still use the
  // main queue.
  platform::MainQueuePump pump;
  recorder_test::ScratchDirectory scratch;
  auto plugin = std::make_shared<FakeVideoProcess>();
  plugin->echo = true;
  auto factory = std::make_shared<RTCExtensionFactory>();
  // The recorder finds the plug-in under this key when recording starts, so the factory must be
  // filled and set before then.
  factory->setExtDict({{kQueloRtcVideoProcessManager, plugin}});
  auto recorder = std::make_shared<QRTCMediaRecorder>();
  auto delegate = std::make_shared<recorder_test::RecordingDelegate>();
  recorder->setMediaRecorderDelegate(delegate);
  recorder->setExtFactory(factory);
  recorder->setLocalUserId(100);

  QRTCMediaRecordParam param;
  param.type = QRTCMediaRecordTypeVideoMixRemote;
  param.mixType = QRTCVideoStreamMixLayoutTypeTile;
  param.savePath = scratch.file("mix.mp4");
  param.videoParam = std::make_shared<QRTCVideoRecordParam>();
  param.videoParam->videoWidth = 64;
  param.videoParam->videoHeight = 64;
  param.videoParam->videoFps = 15;
  ASSERT_EQ(recorder->startRecordWithParam(param), QRTCMediaRecorderErrorNone);
  EXPECT_EQ(plugin->config.resolution, (RtcVideoDimensions{64, 64}));
  EXPECT_EQ(plugin->config.fps, 15);
  EXPECT_EQ(plugin->mixSwitches, std::vector<bool>{true});
  ASSERT_TRUE(plugin->mixParam);
  EXPECT_EQ(plugin->mixParam->videoWidth, 64);

  // While mixing, the recorder gives out the mix node as its video input; after the stop it gives
  // out itself again.
  auto input = recorder->videoRecorder();
  auto mix = std::dynamic_pointer_cast<QRTCVideoStreamMixNode>(input);
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->mainUserId(), 100);
  recorder->muteCameraSource(true);  // no effect while mixing
  RTCVideoBufferNode camera;
  for (int index = 0; index < 10; ++index) {
    // The frame count at the end is exact, so each frame waits until the recorder can take it.
    ASSERT_TRUE(waitUntil([&] { return recorder->isReadyForMoreMediaData(); }));
    mix->inputVideoFrame(frameAt(index, 15, 64, 64), &camera);
  }
  EXPECT_EQ(recorder->stopRecord(), QRTCMediaRecorderErrorNone);
  EXPECT_EQ(plugin->mixSwitches, (std::vector<bool>{true, false}));
  EXPECT_EQ(recorder->videoRecorder(), recorder) << "the node goes with the stop";
  // The stopped state comes after stopRecord has returned, and the file is read only once it has
  // been seen.
  ASSERT_TRUE(waitUntil(
      [&] {
        return delegate->saw({QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorNone});
      },
      std::chrono::seconds(30)));
  auto file = recorder_test::readMediaFile(param.savePath);
  ASSERT_NE(file.find(AVMEDIA_TYPE_VIDEO), nullptr);
  // The first frame makes the user join (a full update); the nine after it are mixed.
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, 9);
}
