/*
 * Takes a capturer's frames through a chain of nodes that begins and ends at the same object, then
 * hands them to the engine's video source. A frame enters at capturerDidCaptureVideoFrame, passes
 * the nodes and pipelineExit_, and returns at inputVideoFrame, where it is thinned to the reported
 * rate, resized and timestamped. setupMutex_ guards the chain and the parts it is built from,
 * mutex_ guards the per-frame state, and neither is held while the source is called. A node is
 * changed by making or dropping it first and rebuilding the chain afterwards, which is done only
 * while a pipeline exists.
 */
#include "sdk/capture/capture_controller.h"

#include <algorithm>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "sdk/extension/quelo_plugins.h"

namespace capture {
namespace log = platform::log;
namespace {
constexpr int kMaxFps = 60;
constexpr int kMinReportedSize = 50;
// A frame may come up to this much faster than the nominal rate and still pass.
constexpr double kRateTolerance = 1.3;
constexpr double kRateLogPeriodMs = 5000;

// A timescale of zero or less gives 0 instead of a division by zero. Value 3000 at timescale 90000
// gives about 0.0333 s.
double seconds(const RtcMediaTime& time) {
  return time.timescale > 0 ? double(time.value) / double(time.timescale) : 0;
}

// Read from the monotonic clock, so only differences between two readings mean anything, and a
// change of the wall clock does not disturb them.
double nowMs() {
  return std::chrono::duration<double, std::milli>(
             platform::Clock::current()->monotonic().time_since_epoch())
      .count();
}

// Builds and fetches the factory's cached instance of a plug-in; none when it is absent.
template <typename Plugin>
std::shared_ptr<Plugin> loadPlugin(const std::shared_ptr<RTCExtensionFactory>& factory,
                                   const char* type) {
  if (!factory || !factory->buildInstanceForExtType(type)) return nullptr;
  return factory->getInstanceAs<Plugin>(type);
}
}  // namespace

// Registration is a separate step after construction because the capturer is given a shared
// pointer to the controller, and an object has none to itself inside its own constructor.
std::shared_ptr<CaptureController> CaptureController::initWithCapturer(
    std::shared_ptr<QueloVideoCapturer> capturer, std::shared_ptr<RTCVideoSource> outputDelegate) {
  auto controller =
      std::make_shared<CaptureController>(std::move(capturer), std::move(outputDelegate));
  if (controller->capturer_) controller->capturer_->didCreateCaptureDelegate(controller);
  return controller;
}

// The capturer is kept alive by the controller, but the source is held weakly: once its owner lets
// go of it, inputVideoFrame drops the frames.
CaptureController::CaptureController(std::shared_ptr<QueloVideoCapturer> capturer,
                                     std::shared_ptr<RTCVideoSource> outputDelegate)
    : capturer_(std::move(capturer)), outputDelegate_(outputDelegate) {}

// The chain and the start time must be in place before the capturer runs, since its first frame
// needs the one to travel through and the other to measure the start-up delay.
void CaptureController::startCapture() {
  buildPipeline();
  lastRecordTimeMs_ = nowMs();
  if (capturer_) capturer_->startCapture();
}

void CaptureController::buildPipeline() {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the controller, as it does after
  // initWithCapturer.
  auto self = shared_from_this();
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (!pipeline_) {
    pipelineExit_ = std::make_shared<RTCVideoBufferNode>();
    pipelineExit_->addOutputTarget(self);
    pipeline_ = RTCVideoBufferPipeline::initWithEntrance(self, pipelineExit_);
  }
  // The preview and the recorder hang off whichever member was last when the chain was built;
  // one that is not last now would feed them its unfinished frames too.
  std::vector<std::shared_ptr<RTCVideoBufferOutput>> members{self, beautyNode_, customProcessor_,
                                                             watermarkNode_};
  // A node that was replaced or switched off is no longer in the fields above but is still in the
  // old chain, so the chain's own nodes are searched as well. This has to happen before
  // removeAllNodes empties it.
  members.insert(members.end(), pipeline_->nodes().begin(), pipeline_->nodes().end());
  auto preview = preview_.lock();
  auto recorder = recorder_.lock();
  for (const auto& member : members) {
    if (!member) continue;
    if (preview) member->removeOutputTarget(preview);
    if (recorder) member->removeOutputTarget(recorder);
  }
  pipeline_->removeAllNodes();
  // Screen and other capturers that are no camera go straight to the video source.
  if (std::dynamic_pointer_cast<QueloCameraController>(capturer_)) {
    // The order here is the processing order: the watermark goes on last, so the beauty node and
    // the custom processor work on the picture without it.
    for (const auto& node :
         {std::static_pointer_cast<RTCVideoBufferNode>(beautyNode_), customProcessor_,
          std::static_pointer_cast<RTCVideoBufferNode>(watermarkNode_)})
      pipeline_->addNode(node);
    auto last = pipeline_->outputNodeAtIndex(-1);
    last->addOutputTarget(preview);
    last->addOutputTarget(recorder);
  }
  pipeline_->refreshPipeline();
}

// The lock is released before buildPipeline because that takes the same mutex, which is not
// recursive.
void CaptureController::rebuildIfRunning() {
  bool running = false;
  {
    std::lock_guard<std::mutex> lock(setupMutex_);
    running = pipeline_ != nullptr;
  }
  if (running) buildPipeline();
}

// Drops the chain but keeps the nodes, the custom processor, the preview and the recorder, so the
// next startCapture builds the same chain again. With pipeline_ empty, rebuildIfRunning does
// nothing until then.
void CaptureController::stopCapture() {
  if (capturer_) capturer_->stopCapture();
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (pipeline_) pipeline_->destroyPipeline();
  pipeline_.reset();
  if (pipelineExit_) pipelineExit_->removeAllOutputTargets();
  pipelineExit_.reset();
}

void CaptureController::setEnableBeauty(bool enabled) {
  {
    // Held only for the flag: setupBeautyNode and rebuildIfRunning each lock setupMutex_
    // themselves and would deadlock inside this scope.
    std::lock_guard<std::mutex> lock(setupMutex_);
    enableBeauty_ = enabled;
  }
  setupBeautyNode();
  rebuildIfRunning();
}

void CaptureController::setEnableVideoprocess(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(setupMutex_);
    enableVideoprocess_ = enabled;
  }
  setupWatermarkNode();
  rebuildIfRunning();
}

void CaptureController::setExtFactory(std::shared_ptr<RTCExtensionFactory> factory) {
  {
    std::lock_guard<std::mutex> lock(setupMutex_);
    extFactory_ = std::move(factory);
  }
  setupBeautyNode();
  setupWatermarkNode();
  // The plug-ins now answer the new nodes, so the old ones must leave the chain.
  rebuildIfRunning();
}

void CaptureController::setupBeautyNode() {
  std::lock_guard<std::mutex> lock(setupMutex_);
  // Dropped first, so that both early returns below leave no node behind when beauty is off or the
  // plug-in is absent.
  beautyNode_.reset();
  if (!enableBeauty_) return;
  auto manager = loadPlugin<QueloRtcBeautyManager>(extFactory_, kQueloRtcBeautyManager);
  if (!manager) {
    log::write(log::Level::Info, "[Capture] extension not loaded: beauty.");
    return;
  }
  auto config = std::make_shared<RtcBeautyConfig>();
  // The rate is read once, as the node is made. A later change of the capturer's rate is picked up
  // here only when the node is made again.
  config->frameRate = capturer_ ? capturer_->fps() : 0;
  auto node = std::make_shared<QRTCVideoBufferBeautyNode>();
  node->setBeautyManager(manager);
  node->setConfig(config);
  beautyNode_ = node;
  log::write(log::Level::Info, "[Capture] extension loaded: beauty.");
}

void CaptureController::setupWatermarkNode() {
  std::lock_guard<std::mutex> lock(setupMutex_);
  watermarkNode_.reset();
  if (!enableVideoprocess_) return;
  auto manager = loadPlugin<QueloRtcVideoProcessManager>(extFactory_, kQueloRtcVideoProcessManager);
  if (!manager) {
    log::write(log::Level::Info, "[Capture] extension not loaded: VideoProcess.");
    return;
  }
  auto node = std::make_shared<QRTCVideoBufferWatermarkNode>();
  node->setProcessManager(manager);
  node->setConfig(std::make_shared<QRTCVideoProcessConfig>());
  watermarkNode_ = node;
  log::write(log::Level::Info, "[Capture] extension loaded: VideoProcess.");
}

// Only stored here. Besides the next start, a change of beauty, video processing or factory on a
// running pipeline also takes it up, since each of those rebuilds the chain.
void CaptureController::setCustomProcessor(std::shared_ptr<RTCVideoBufferNode> processor) {
  std::lock_guard<std::mutex> lock(setupMutex_);
  customProcessor_ = std::move(processor);
}

void CaptureController::setPreview(std::weak_ptr<RTCVideoBufferInput> preview) {
  std::lock_guard<std::mutex> lock(setupMutex_);
  preview_ = std::move(preview);
}

void CaptureController::setRecorder(const std::shared_ptr<RTCVideoBufferInput>& recorder) {
  std::lock_guard<std::mutex> lock(setupMutex_);
  auto current = recorder_.lock();
  // Setting the same recorder again must not attach it a second time. An expired recorder compares
  // equal to none, so clearing it also ends here.
  if (current == recorder) return;
  std::shared_ptr<RTCVideoBufferOutput> last;
  if (pipeline_) last = pipeline_->outputNodeAtIndex(-1);
  if (last && current) last->removeOutputTarget(current);
  recorder_ = recorder;
  if (last) last->addOutputTarget(recorder);
}

std::shared_ptr<QRTCVideoBufferBeautyNode> CaptureController::beautyNode() const {
  std::lock_guard<std::mutex> lock(setupMutex_);
  return beautyNode_;
}

std::shared_ptr<QRTCVideoBufferWatermarkNode> CaptureController::watermarkNode() const {
  std::lock_guard<std::mutex> lock(setupMutex_);
  return watermarkNode_;
}

std::shared_ptr<RTCVideoBufferPipeline> CaptureController::pipeline() const {
  std::lock_guard<std::mutex> lock(setupMutex_);
  return pipeline_;
}

// A report with either side under 50 is ignored whole, its rate included. A negative fps keeps the
// current rate, and 0 turns the limiter off. At 30 fps the shortest accepted gap is 1 / 30 / 1.3,
// about 25.6 ms against the nominal 33.3 ms, which leaves room for jitter. The source is told the
// fps as reported, while fps_ is capped at 60.
void CaptureController::capturerDidChangeOutputFormat(int width, int height, int fps) {
  log::logf(log::Level::Info, "[Capture] adapt size: (%d, %d) fps: %d", width, height, fps);
  if (width < kMinReportedSize || height < kMinReportedSize) return;
  outputWidth_ = width;
  outputHeight_ = height;
  if (fps >= 0) {
    fps_ = std::min(fps, kMaxFps);
    if (fps == 0)
      frameInterval_ = 0;
    else if (fps < kMaxFps)
      frameInterval_ = 1.0 / fps / kRateTolerance;
  }
  if (auto source = outputDelegate_.lock()) source->adaptOutputFormatToWidth(width, height, fps);
}

void CaptureController::capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) {
  outputVideoFrame(frame);
}

// The gap is measured from the last frame that passed, not from the last one seen. With a 30 fps
// limit and frames at 0, 16.7 and 33.3 ms, the second is dropped and the third passes. A timestamp
// that repeats or runs backwards passes and becomes the new reference, so a capturer whose clock
// starts over is not blocked.
bool CaptureController::passesRateLimit(const RtcMediaTime& time) {
  double interval = frameInterval_;
  double now = seconds(time);
  std::lock_guard<std::mutex> lock(mutex_);
  if (interval != 0 && previousEnqueueSeconds_) {
    double delta = now - *previousEnqueueSeconds_;
    if (delta > 0 && delta < interval) return false;
  }
  previousEnqueueSeconds_ = now;
  return true;
}

std::shared_ptr<RtcPixelBuffer> CaptureController::fitToOutputSize(
    std::shared_ptr<RtcPixelBuffer> buffer) {
  // Both sizes are read once, so the comparison and the scaler use the same numbers. They are 0
  // until the first accepted format report, and until then buffers pass unscaled.
  int width = outputWidth_, height = outputHeight_;
  if (width <= 0 || height <= 0 || (buffer->width == width && buffer->height == height))
    return buffer;
  std::shared_ptr<FrameScaler> scaler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scaler_ || scaler_->width() != width || scaler_->height() != height)
      scaler_ = std::make_shared<FrameScaler>(width, height);
    // The local pointer keeps this scaler alive while it works outside the lock, even if a new
    // size replaces scaler_ meanwhile.
    scaler = scaler_;
  }
  return scaler->scale(*buffer);
}

void CaptureController::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                        RTCVideoBufferOutput*) {
  auto source = outputDelegate_.lock();
  if (!source || !frame || !frame->pixelBuffer) return;
  // Logged once per controller, for the first frame that arrives while logging is on. The time
  // runs from startCapture, and without a start it is given as 0.
  if (isEnableLog_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!firstFrameRecorded_) {
      double start = lastRecordTimeMs_;
      log::logf(log::Level::Info, "[Capture] video capture first video frame duration: %.2f",
                start > 0 ? nowMs() - start : 0.0);
      firstFrameRecorded_ = true;
    }
  }
  // Checked before scaling, so a dropped frame costs no scaling work.
  if (!passesRateLimit(frame->time)) return;
  auto buffer = fitToOutputSize(frame->pixelBuffer);
  if (!buffer) return;
  RTCVideoFrame out;
  out.width = buffer->width;
  out.height = buffer->height;
  out.rotation = RTCVideoRotation(rotation_.load());
  out.timeStampNs = int64_t(seconds(frame->time) * 1e9);
  out.buffer = std::make_shared<RTCCVPixelBuffer>(buffer);
  {
    // Stored before the hand-over, so lastDeliveredBuffer already returns this buffer while the
    // source handles the frame. The lock ends first, so the source may ask for it without a
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    lastDelivered_ = buffer;
  }
  source->didCaptureVideoFrame(out);
  logDelivery();
}

// Frames are counted even with logging off. The period is checked only when a frame is delivered,
// so a line covers at least 5 s: 150 frames in 5000 ms are logged as 30.00 fps.
void CaptureController::logDelivery() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++frameCount_;
  if (!isEnableLog_) return;
  double now = nowMs();
  double elapsed = now - lastRecordTimeMs_;
  if (elapsed < kRateLogPeriodMs) return;
  log::logf(log::Level::Info, "[Capture] video capture incoming %ld frames, fps: %.2f",
            long(frameCount_), double(frameCount_) / elapsed * 1000);
  lastRecordTimeMs_ = now;
  frameCount_ = 0;
}

std::shared_ptr<RtcPixelBuffer> CaptureController::lastDeliveredBuffer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDelivered_;
}

}  // namespace capture
