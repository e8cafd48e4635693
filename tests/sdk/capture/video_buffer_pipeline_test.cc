#include "sdk/capture/video_buffer_pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/media_track.h"
#include "sdk/capture/capture_controller.h"
#include "sdk/capture/video_buffer.h"
#include "sdk/capture/video_processing_nodes.h"
#include "tests/support/log_capture.h"

using capture::CaptureController;

namespace {
// Writes the name of every node a frame passes into one shared trail.
struct Trail {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(const std::string& step) {
    std::lock_guard lock(mutex);
    steps.push_back(step);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Swaps in an empty list under the lock, so each call returns just the steps added since the
    // last one.
    return std::exchange(steps, {});
  }
};

class NamedNode : public RTCVideoBufferNode {
 public:
  NamedNode(std::string name, Trail& trail) : name_(std::move(name)), trail_(trail) {}
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, RTCVideoBufferOutput* from) override {
    // The name is added before the frame is passed on; the other way round, the trail would list
    // downstream stages first.
    trail_.add(name_);
    RTCVideoBufferNode::inputVideoFrame(frame, from);
  }

 private:
  std::string name_;
  Trail& trail_;
};

class NamedTarget : public RTCVideoBufferInput {
 public:
  NamedTarget(std::string name, Trail& trail) : name_(std::move(name)), trail_(trail) {}
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame, RTCVideoBufferOutput*) override {
    trail_.add(name_);
    last = frame;
  }
  // Keeps the latest frame so that tests can look at its rotation and pixels after delivery.
  std::shared_ptr<RtcVideoFrame> last;

 private:
  std::string name_;
  Trail& trail_;
};

// The time is `ms` over a scale of 1000, so 40 means 40 milliseconds.
std::shared_ptr<RtcVideoFrame> frame(int64_t ms = 0, int width = 64, int height = 48) {
  return RtcVideoFrame::frameWithPixelBuffer(capture::makeNV12Buffer(width, height),
                                             {ms, 1000, 1, 0});
}

class PipelineTest : public ::testing::Test {
 protected:
  std::shared_ptr<NamedNode> node(const std::string& name) {
    return std::make_shared<NamedNode>(name, trail);
  }
  // Sends from the entrance's output side, which bypasses its inputVideoFrame. That is why
  // "entrance" does not appear in the expected steps.
  std::vector<std::string> run() {
    entrance->outputVideoFrame(frame());
    return trail.take();
  }

  // The order of these members matters: the nodes keep a reference to the trail, and the pipeline
  // is built from the entrance and exit above it.
  Trail trail;
  std::shared_ptr<NamedNode> entrance = node("entrance");
  std::shared_ptr<NamedTarget> exit = std::make_shared<NamedTarget>("exit", trail);
  std::shared_ptr<RTCVideoBufferPipeline> pipeline =
      RTCVideoBufferPipeline::initWithEntrance(entrance, exit);
};

using Steps = std::vector<std::string>;
}  // namespace

TEST_F(PipelineTest, FramesPassTheNodesInOrderAndExtraTargetsComeFirst) {
  auto beauty = node("beauty"), watermark = node("watermark");
  auto preview = std::make_shared<NamedTarget>("preview", trail);
  pipeline->addNode(beauty);
  pipeline->addNode(watermark);
  EXPECT_EQ(run(), (Steps{"beauty", "watermark", "exit"}));

  // The preview is attached when the watermark is already linked to the exit. Removing and adding
  // the node again renews the exit link behind the preview, which puts the preview first.
  watermark->addOutputTarget(preview);
  auto custom = node("custom");
  pipeline->removeNode(watermark);
  pipeline->addNode(custom);
  pipeline->addNode(watermark);
  // The preview survives every rewiring and is served before the exit.
  EXPECT_EQ(run(), (Steps{"beauty", "custom", "watermark", "preview", "exit"}));
}

TEST_F(PipelineTest, ChangesToTheChain) {
  auto a = node("a"), b = node("b"), c = node("c"), stranger = node("stranger");
  struct Case {
    const char* name;
    std::function<void()> change;
    Steps steps;
  };
  // The cases build on one another: each changes the chain left by the one before, so their order
  // cannot be altered freely. For instance, removing `b` from a, b, c leaves a, c for the next
  // removal.
  const Case cases[] = {
      {"three nodes",
       [&] {
         pipeline->addNode(a);
         pipeline->addNode(b);
         pipeline->addNode(c);
       },
       {"a", "b", "c", "exit"}},
      {"adding a node twice leaves one link",
       [&] { pipeline->addNode(b); },
       {"a", "b", "c", "exit"}},
      {"removing a stranger changes nothing",
       [&] { pipeline->removeNode(stranger); },
       {"a", "b", "c", "exit"}},
      {"removing the middle links its neighbours",
       [&] { pipeline->removeNode(b); },
       {"a", "c", "exit"}},
      {"removing the last links the one before to the exit",
       [&] { pipeline->removeNode(c); },
       {"a", "exit"}},
      {"no nodes links the entrance to the exit", [&] { pipeline->removeAllNodes(); }, {"exit"}},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(run(), c.steps) << c.name;
  }
}

TEST_F(PipelineTest, NodesByIndex) {
  // With no nodes, the output side falls back to the entrance and the input side to the exit.
  EXPECT_EQ(pipeline->outputNodeAtIndex(0), entrance);
  EXPECT_EQ(pipeline->inputNodeAtIndex(0), exit);
  auto a = node("a"), b = node("b");
  pipeline->addNode(a);
  pipeline->addNode(b);
  struct Case {
    int64_t index;
    std::shared_ptr<NamedNode> node;
  };
  // Indexes outside 0 and 1, negative ones included, give the last node.
  for (const Case& c : {Case{0, a}, Case{1, b}, Case{-1, b}, Case{2, b}, Case{99, b}}) {
    EXPECT_EQ(pipeline->outputNodeAtIndex(c.index), c.node) << c.index;
    EXPECT_EQ(pipeline->inputNodeAtIndex(c.index), c.node) << c.index;
  }
}

TEST_F(PipelineTest, DestroyingUnlinksEverything) {
  pipeline->addNode(node("a"));
  pipeline->destroyPipeline();
  EXPECT_TRUE(pipeline->nodes().empty());
  EXPECT_FALSE(pipeline->entrance());
  EXPECT_FALSE(pipeline->exit());
  // The fixture still owns the entrance, so a frame can be sent; the empty trail shows that its
  // link to the chain is gone.
  EXPECT_TRUE(run().empty());
}

TEST(VideoBufferPipeline, WithoutAnEntranceItMakesAPassThroughOne) {
  Trail trail;
  auto exit = std::make_shared<NamedTarget>("exit", trail);
  // With a null entrance the pipeline supplies its own, already linked to the exit since there are
  // no nodes.
  auto pipeline = RTCVideoBufferPipeline::initWithEntrance(nullptr, exit);
  ASSERT_TRUE(pipeline->entrance());
  pipeline->entrance()->outputVideoFrame(frame());
  EXPECT_EQ(trail.take(), (Steps{"exit"}));
}

// ---- The capture controller's pipeline ----
namespace {
// Hands every frame back to its listener at once, recording what it was set up with.
class FakeBeauty : public QueloRtcBeautyManager {
 public:
  bool beautyEnabled() const override { return enabled; }
  void setupWithConfig(const RtcBeautyConfig& config) override { setups.push_back(config); }
  void setBeautyEnabled(bool on) override { enabled = on; }
  void setBeautyFeature(uint64_t, std::any) override {}
  void setHumanSegEnabled(bool, const QRTCEffectParams&) override {}
  void processSampleBuffer(std::shared_ptr<RtcSampleBuffer> sample) override {
    trail->add("beauty");
    // The listener is held weakly, so a frame stops here if its node is gone; otherwise the same
    // sample goes back within this call.
    if (auto target = listener.lock()) target->qrtcBeautyManager(*this, sample);
  }
  void setProcessListener(std::weak_ptr<QueloRtcBeautyProcessListener> l) override { listener = l; }

  // A plain pointer that the fixture sets in SetUp; it must be set before any frame arrives, as
  // processSampleBuffer uses it unchecked.
  Trail* trail = nullptr;
  bool enabled = false;
  std::vector<RtcBeautyConfig> setups;
  std::weak_ptr<QueloRtcBeautyProcessListener> listener;
};

class FakeVideoProcess : public QueloRtcVideoProcessManager {
 public:
  void setupWithConfig(const QRTCVideoProcessConfig& config) override { setups.push_back(config); }
  void processSampleBuffer(std::shared_ptr<RtcSampleBuffer> sample) override {
    trail->add("watermark");
    // Keeping the buffers themselves records how often the plug-in was asked, and the count grows
    // across the frames of a test.
    processed.push_back(sample->imageBuffer);
    if (auto target = listener.lock()) target->qrtcVideoProcessManager(*this, sample);
  }
  void setProcessListener(std::weak_ptr<QueloRtcVideoProcessManagerListener> l) override {
    listener = l;
  }
  void enableWatermark(bool on, const QRTCWatermarkParams&) override { watermark = on; }
  bool watermarkEnabled() const override { return watermark; }
  void enableVideoStreamMix(bool, std::shared_ptr<const QRTCVideoRecordParam>) override {}
  void setStreamMixBufferListener(std::weak_ptr<QueloRtcVideoStreamMixBufferListener>) override {}
  void updateVideoFrame(std::shared_ptr<RtcVideoFrame>, uint64_t) override {}
  void updateVideoFrames(const std::vector<std::shared_ptr<RtcVideoFrame>>&,
                         const std::vector<RtcRect>&) override {}

  Trail* trail = nullptr;
  bool watermark = true;
  std::vector<QRTCVideoProcessConfig> setups;
  std::vector<std::shared_ptr<RtcPixelBuffer>> processed;
  std::weak_ptr<QueloRtcVideoProcessManagerListener> listener;
};

// Acts as capturer and camera controller in one, which is what sets it apart from Screen. Its rate
// of 24 turns up again in the beauty plug-in's setup.
class Camera : public QueloVideoCapturer, public QueloCameraController {
 public:
  void setFps(int32_t) override {}
  int32_t fps() const override { return 24; }
  void setResolution(double, double) override {}
  void switchCamera() override {}
  bool usingFrontCamera() const override { return true; }
  void startCapture() override { ++starts; }
  void stopCapture() override { ++stops; }
  int starts = 0, stops = 0;
};

// Has no camera controller side, so the controller treats it as something other than a camera.
class Screen : public QueloVideoCapturer {
 public:
  void setFps(int32_t) override {}
  void setResolution(double, double) override {}
};

// Counts what reaches the engine in the trail too.
class TrailSource : public platform::rtc::VideoSourceImpl {
 public:
  explicit TrailSource(Trail& trail) : trail_(trail) {}
  void didCaptureVideoFrame(const RTCVideoFrame& frame) override {
    trail_.add("source");
    // The frame still goes to the real source implementation after it has been noted.
    VideoSourceImpl::didCaptureVideoFrame(frame);
  }

 private:
  Trail& trail_;
};

class CaptureControllerPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    beauty->trail = &trail;
    videoProcess->trail = &trail;
  }
  // Gives each controller the shared source and preview; the recorder is left to the tests that
  // need one.
  std::shared_ptr<CaptureController> controllerFor(std::shared_ptr<QueloVideoCapturer> capturer) {
    auto controller = CaptureController::initWithCapturer(std::move(capturer), source);
    controller->setPreview(preview);
    return controller;
  }
  // The factory is set first so that both plug-ins can be found when they are switched on.
  void withPlugins(CaptureController& controller) {
    auto factory = std::make_shared<RTCExtensionFactory>();
    factory->setExtDict(
        {{kQueloRtcBeautyManager, beauty}, {kQueloRtcVideoProcessManager, videoProcess}});
    controller.setExtFactory(factory);
    controller.setEnableBeauty(true);
    controller.setEnableVideoprocess(true);
  }
  // Enters through the capturer's delegate call, as a real capturer's frame would, and returns the
  // stages it passed.
  std::vector<std::string> send(CaptureController& controller, int64_t ms = 0) {
    controller.capturerDidCaptureVideoFrame(frame(ms));
    return trail.take();
  }

  Trail trail;
  std::shared_ptr<TrailSource> source = std::make_shared<TrailSource>(trail);
  std::shared_ptr<NamedTarget> preview = std::make_shared<NamedTarget>("preview", trail);
  std::shared_ptr<NamedTarget> recorder = std::make_shared<NamedTarget>("recorder", trail);
  std::shared_ptr<FakeBeauty> beauty = std::make_shared<FakeBeauty>();
  std::shared_ptr<FakeVideoProcess> videoProcess = std::make_shared<FakeVideoProcess>();
  std::shared_ptr<Camera> camera = std::make_shared<Camera>();
};
}  // namespace

TEST_F(CaptureControllerPipelineTest, WithoutNodesTheControllerFeedsPreviewAndRecorderFirst) {
  auto controller = controllerFor(camera);
  controller->setRecorder(recorder);
  controller->startCapture();
  EXPECT_EQ(camera->starts, 1);
  EXPECT_EQ(send(*controller), (Steps{"preview", "recorder", "source"}));
}

TEST_F(CaptureControllerPipelineTest, CameraFramesPassBeautyProcessorAndWatermarkInOrder) {
  auto controller = controllerFor(camera);
  withPlugins(*controller);
  // The custom processor is set after both plug-ins, yet runs between them: the place in the chain
  // comes from its role and not from the order of the calls.
  controller->setCustomProcessor(std::make_shared<NamedNode>("custom", trail));
  controller->setRecorder(recorder);
  controller->startCapture();
  EXPECT_EQ(send(*controller),
            (Steps{"beauty", "custom", "watermark", "preview", "recorder", "source"}));
}

TEST_F(CaptureControllerPipelineTest, ScreenCapturersGoStraightToTheSource) {
  auto controller = controllerFor(std::make_shared<Screen>());
  withPlugins(*controller);
  controller->startCapture();
  // A preview and both plug-ins are set up here too, and the frame still visits none of them.
  EXPECT_EQ(send(*controller), (Steps{"source"}));
}

TEST_F(CaptureControllerPipelineTest, MissingPluginsLeaveNoNodes) {
  // The log capture has to exist before the plug-ins are switched on, since that is when the
  // messages are written.
  platform::test::LogCapture log;
  auto controller = controllerFor(camera);
  // This factory has no extensions, so switching the plug-ins on creates no nodes and the chain
  // links straight through.
  controller->setExtFactory(std::make_shared<RTCExtensionFactory>());
  controller->setEnableBeauty(true);
  controller->setEnableVideoprocess(true);
  EXPECT_TRUE(log.contains("[Capture] extension not loaded: beauty."));
  EXPECT_TRUE(log.contains("[Capture] extension not loaded: VideoProcess."));
  EXPECT_FALSE(controller->beautyNode());
  EXPECT_FALSE(controller->watermarkNode());
  controller->startCapture();
  EXPECT_TRUE(controller->pipeline()->nodes().empty());
  EXPECT_EQ(send(*controller), (Steps{"preview", "source"}));
}

TEST_F(CaptureControllerPipelineTest, TheRecorderIsAttachedAndDetachedAtOnceWhileRunning) {
  auto controller = controllerFor(camera);
  withPlugins(*controller);
  controller->startCapture();
  controller->setRecorder(recorder);
  // Attached after the link to the exit until the next start rewires the chain.
  EXPECT_EQ(send(*controller), (Steps{"beauty", "watermark", "preview", "source", "recorder"}));
  controller->setRecorder(nullptr);
  // The frame is dated 40 ms, later than the first one's 0, and the recorder is gone without a
  // restart.
  EXPECT_EQ(send(*controller, 40), (Steps{"beauty", "watermark", "preview", "source"}));
}

TEST_F(CaptureControllerPipelineTest, AStopTakesThePipelineDownAndAStartBuildsItAgain) {
  auto controller = controllerFor(camera);
  withPlugins(*controller);
  controller->startCapture();
  // Kept to show that the node outlives the pipeline: the restart must put this same object back
  // in the chain.
  auto beautyNode = controller->beautyNode();
  controller->stopCapture();
  EXPECT_EQ(camera->stops, 1);
  EXPECT_FALSE(controller->pipeline());
  // Between stop and start there is no pipeline, so a frame handed to the controller reaches
  // neither the preview nor the source.
  EXPECT_TRUE(send(*controller).empty());
  controller->startCapture();
  EXPECT_EQ(controller->beautyNode(), beautyNode);
  EXPECT_EQ(send(*controller), (Steps{"beauty", "watermark", "preview", "source"}));
}

TEST_F(CaptureControllerPipelineTest, PluginChangesTakeEffectAtOnceAndFeedThePreviewOnce) {
  auto factory = std::make_shared<RTCExtensionFactory>();
  factory->setExtDict(
      {{kQueloRtcBeautyManager, beauty}, {kQueloRtcVideoProcessManager, videoProcess}});
  struct Case {
    const char* name;
    bool beautyFirst, videoProcessFirst;
    std::function<void(CaptureController&)> change;
    Steps expected;
  };
  // Each expected list names the preview once, so a change that left an old link beside the new
  // one would show up as a repeated step.
  const Case cases[] = {
      {"beauty switched off while running",
       true,
       true,
       [](CaptureController& c) { c.setEnableBeauty(false); },
       {"watermark", "preview", "recorder", "source"}},
      {"video process switched off while running",
       true,
       true,
       [](CaptureController& c) { c.setEnableVideoprocess(false); },
       {"beauty", "preview", "recorder", "source"}},
      {"video process switched on while running",
       true,
       false,
       [](CaptureController& c) { c.setEnableVideoprocess(true); },
       {"beauty", "watermark", "preview", "recorder", "source"}},
      {"video process switched on while stopped",
       true,
       false,
       [](CaptureController& c) {
         // The change is made while no pipeline exists, so it has to be picked up when the start
         // builds one.
         c.stopCapture();
         c.setEnableVideoprocess(true);
         c.startCapture();
       },
       {"beauty", "watermark", "preview", "recorder", "source"}},
      {"a new factory while running",
       true,
       true,
       [&](CaptureController& c) {
         // The new factory holds the same two plug-ins, so the steps must match the usual chain
         // with nothing doubled.
         auto again = std::make_shared<RTCExtensionFactory>();
         again->setExtDict(
             {{kQueloRtcBeautyManager, beauty}, {kQueloRtcVideoProcessManager, videoProcess}});
         c.setExtFactory(again);
       },
       {"beauty", "watermark", "preview", "recorder", "source"}},
  };
  for (const auto& c : cases) {
    // Every case has its own controller, but the fakes, the source and the preview are shared
    // between them.
    auto controller = controllerFor(camera);
    controller->setExtFactory(factory);
    controller->setEnableBeauty(c.beautyFirst);
    controller->setEnableVideoprocess(c.videoProcessFirst);
    controller->setRecorder(recorder);
    controller->startCapture();
    // Runs a frame through the chain before the change and throws its steps away; the check then
    // covers only what follows the change.
    send(*controller);
    c.change(*controller);
    EXPECT_EQ(send(*controller, 40), c.expected) << c.name;
    // Takes the pipeline down so that it does not stay linked to the shared preview and recorder
    // in the next case.
    controller->stopCapture();
  }
}

TEST_F(CaptureControllerPipelineTest, TheBeautyPluginIsSetUpFromTheFirstFrame) {
  auto controller = controllerFor(camera);
  withPlugins(*controller);
  // Switching beauty on sets the plug-in up once with the camera's rate, but with a width of 0
  // because no frame has shown the size yet.
  ASSERT_EQ(beauty->setups.size(), 1u);
  EXPECT_EQ(beauty->setups[0].frameRate, 24);
  EXPECT_EQ(beauty->setups[0].dimensions.width, 0);
  controller->startCapture();
  auto rotated = frame(0, 640, 360);
  // The rotation of 90 is what the second setup reports as landscapeLeft.
  rotated->rotation = 90;
  controller->capturerDidCaptureVideoFrame(rotated);
  controller->capturerDidCaptureVideoFrame(frame(40, 640, 360));
  // The first frame brings the second setup, with 640x360. The frame after it has the same size
  // and adds no third.
  ASSERT_EQ(beauty->setups.size(), 2u);
  EXPECT_EQ(beauty->setups[1].dimensions, (RtcVideoDimensions{640, 360}));
  EXPECT_TRUE(beauty->setups[1].landscapeLeft);
  // Frames leave with the rotation of the frame that set the plug-in up.
  EXPECT_EQ(preview->last->rotation, 90u);
}

TEST_F(CaptureControllerPipelineTest, TheWatermarkWorksOnACopyWhileBeautyIsOn) {
  auto controller = controllerFor(camera);
  withPlugins(*controller);
  controller->startCapture();
  struct Case {
    const char* name;
    bool beautyOn;
    bool watermarkOn;
    bool copied;
    size_t processed;
  };
  // The last number is the running total of buffers the video plug-in has seen. It goes from 1 to
  // 2, then stays at 2 because the third frame skips the plug-in.
  const Case cases[] = {{"beauty off: the frame's own buffer", false, true, false, 1},
                        {"beauty on: a copy", true, true, true, 2},
                        {"watermark off: the plug-in is not asked", true, false, false, 2}};
  int64_t ms = 0;
  for (const auto& c : cases) {
    // The flags are changed on the fakes directly, with the controller running, so the nodes must
    // ask for them anew at each frame.
    beauty->enabled = c.beautyOn;
    videoProcess->watermark = c.watermarkOn;
    auto sent = frame(ms += 40);
    // Fills the buffer with 40, 80 or 120, values that fit a byte and differ by case, so pixels
    // left over from an earlier frame would fail the comparison.
    std::fill(sent->pixelBuffer->data.begin(), sent->pixelBuffer->data.end(), uint8_t(ms));
    controller->capturerDidCaptureVideoFrame(sent);
    trail.take();
    ASSERT_EQ(videoProcess->processed.size(), c.processed) << c.name;
    // Comparing the pointers tells a copy from the original buffer; the next check compares the
    // bytes, which must match either way.
    EXPECT_EQ(preview->last->pixelBuffer != sent->pixelBuffer, c.copied) << c.name;
    EXPECT_EQ(preview->last->pixelBuffer->data, sent->pixelBuffer->data) << c.name;
  }
  // Set up once for the first size only.
  EXPECT_EQ(videoProcess->setups.size(), 1u);
  EXPECT_EQ(videoProcess->setups[0].resolution, (RtcVideoDimensions{64, 48}));
}
