/*
 * Routes frames through the beauty and watermark plug-ins and back into the node graph. Each node
 * wraps a frame's image and time into a sample, hands it to its manager, and sends on what arrives
 * through the listener callback with a stored rotation put back, since a sample carries none.
 * Without a manager, frames pass straight on. The mutex guards the config pointer, while rotation_
 * is atomic because the callbacks read it without the lock.
 */
#include "sdk/capture/video_processing_nodes.h"

#include <optional>

namespace {
// Duration and decode time are left out: the plug-ins read only the image and its time.
std::shared_ptr<RtcSampleBuffer> wrap(const std::shared_ptr<RtcPixelBuffer>& image,
                                      RtcMediaTime time) {
  if (!image) return nullptr;
  return std::make_shared<RtcSampleBuffer>(RtcSampleBuffer{image, time});
}

std::shared_ptr<RtcVideoFrame> unwrap(const std::shared_ptr<RtcSampleBuffer>& sample,
                                      uint64_t rotation) {
  if (!sample) return nullptr;
  auto frame = RtcVideoFrame::frameWithPixelBuffer(sample->imageBuffer, sample->presentationTime);
  if (frame) frame->rotation = rotation;
  return frame;
}

bool isLandscape(uint64_t rotation) { return rotation != 0 && rotation != 180; }
}  // namespace

void QRTCVideoBufferBeautyNode::setBeautyManager(
    const std::shared_ptr<QueloRtcBeautyManager>& manager) {
  beautyManager_ = manager;
  // weak_from_this is empty unless a shared_ptr already owns the node, so this cannot be called
  // from a constructor.
  if (manager) manager->setProcessListener(weak_from_this());
}

void QRTCVideoBufferBeautyNode::setConfig(std::shared_ptr<RtcBeautyConfig> config) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The object is shared with the caller: inputVideoFrame later writes missing dimensions into
    // it.
    config_ = config;
  }
  if (auto manager = beautyManager_.lock(); manager && config) manager->setupWithConfig(*config);
}

std::shared_ptr<RtcBeautyConfig> QRTCVideoBufferBeautyNode::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

bool QRTCVideoBufferBeautyNode::needCopyBuffer() const {
  // The watermark node asks this through fromOutput before it lets its plug-in draw.
  auto manager = beautyManager_.lock();
  return manager && manager->beautyEnabled();
}

void QRTCVideoBufferBeautyNode::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                                RTCVideoBufferOutput*) {
  auto manager = beautyManager_.lock();
  if (!manager || !frame) {
    outputVideoFrame(frame);
    return;
  }
  std::optional<RtcBeautyConfig> setup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) config_ = std::make_shared<RtcBeautyConfig>();
    // Only a config with a zero width or height is filled in. A first frame of 1280 by 720 at
    // rotation 90 gives those dimensions, rotation_ 90 and landscapeLeft true; later frames find
    // both dimensions set and skip this.
    if (frame->pixelBuffer && (config_->dimensions.width == 0 || config_->dimensions.height == 0)) {
      config_->dimensions = {frame->pixelBuffer->width, frame->pixelBuffer->height};
      rotation_ = frame->rotation;
      config_->landscapeLeft = isLandscape(frame->rotation);
      setup = *config_;
    }
  }
  // Runs on a copy after the lock is released, since a plug-in that called config() from here
  // would otherwise deadlock on the mutex.
  if (setup) manager->setupWithConfig(*setup);
  manager->processSampleBuffer(wrap(frame->pixelBuffer, frame->time));
}

void QRTCVideoBufferBeautyNode::qrtcBeautyManager(QueloRtcBeautyManager&,
                                                  std::shared_ptr<RtcSampleBuffer> sample) {
  // A null sample yields no frame, and nothing goes downstream.
  if (auto frame = unwrap(sample, rotation_)) outputVideoFrame(frame);
}

void QRTCVideoBufferWatermarkNode::setProcessManager(
    const std::shared_ptr<QueloRtcVideoProcessManager>& manager) {
  processManager_ = manager;
  if (manager) manager->setProcessListener(weak_from_this());
}

void QRTCVideoBufferWatermarkNode::setConfig(std::shared_ptr<QRTCVideoProcessConfig> config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = std::move(config);
}

std::shared_ptr<QRTCVideoProcessConfig> QRTCVideoBufferWatermarkNode::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

void QRTCVideoBufferWatermarkNode::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                                   RTCVideoBufferOutput* fromOutput) {
  auto manager = processManager_.lock();
  if (!manager || !frame || !frame->pixelBuffer || !manager->watermarkEnabled()) {
    outputVideoFrame(frame);
    return;
  }
  auto image = frame->pixelBuffer;
  // The plug-in draws into the image; the node before may still hand the original on.
  if (fromOutput && fromOutput->needCopyBuffer()) image = std::make_shared<RtcPixelBuffer>(*image);
  std::optional<QRTCVideoProcessConfig> setup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_) config_ = std::make_shared<QRTCVideoProcessConfig>();
    RtcVideoDimensions size{image->width, image->height};
    // Unlike in the beauty node, setup repeats whenever the size differs: going from 1280 by 720
    // to 720 by 1280 runs it again.
    if (!(config_->resolution == size)) {
      config_->resolution = size;
      rotation_ = frame->rotation;
      setup = *config_;
    }
  }
  if (setup) manager->setupWithConfig(*setup);
  manager->processSampleBuffer(wrap(image, frame->time));
}

void QRTCVideoBufferWatermarkNode::qrtcVideoProcessManager(
    QueloRtcVideoProcessManager&, std::shared_ptr<RtcSampleBuffer> sample) {
  if (auto frame = unwrap(sample, rotation_)) outputVideoFrame(frame);
}
