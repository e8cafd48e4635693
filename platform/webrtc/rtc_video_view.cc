/*
 * Draws video frames scaled to a view's bounds and reports them to a delegate. Changes of bounds,
 * content mode or video size only raise isUpdateNeeded_ under mutex_; the next draw recomputes the
 * quad, so they show with the following frame. A drawn frame is kept in latest_, from which
 * snapshots are made. Where both locks are held, drawingMutex_ is taken before mutex_; the reverse
 * order could deadlock.
 */
#include "platform/webrtc/rtc_video_view.h"

#include "platform/dispatch/dispatch_queue.h"

// Any other mode leaves both factors at 1 and stretches the picture over the view. A 200 × 100
// video in a 100 × 100 view has aspects 2 and 1: fill gives x = 2, cropping the sides; fit gives y
// = 0.5, leaving bands above and below.
RTCVideoQuad RTCVideoQuadForContentMode(int64_t contentMode, int videoWidth, int videoHeight,
                                        RTCVideoSize bounds) {
  if (videoWidth <= 0 || videoHeight <= 0 || bounds.width <= 0 || bounds.height <= 0)
    return kRTCFullVideoQuad;
  const float frameAspect = float(videoWidth) / float(videoHeight);
  const float viewAspect = float(bounds.width / bounds.height);
  float x = 1.0f, y = 1.0f;
  if (contentMode == kRTCVideoContentModeAspectFill) {
    if (frameAspect < viewAspect)
      y = viewAspect / frameAspect;
    else
      x = frameAspect / viewAspect;
  } else if (contentMode == kRTCVideoContentModeAspectFit) {
    if (frameAspect < viewAspect)
      x = frameAspect / viewAspect;
    else
      y = viewAspect / frameAspect;
  }
  return {-x, -y, x, -y, x, y, -x, y};
}

void RTCVideoView::setDelegate(std::weak_ptr<RTCVideoViewDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::weak_ptr<RTCVideoViewDelegate> RTCVideoView::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void RTCVideoView::setBounds(RTCVideoSize bounds) {
  std::lock_guard lock(mutex_);
  if (bounds == bounds_) return;
  bounds_ = bounds;
  isUpdateNeeded_ = true;
}

RTCVideoSize RTCVideoView::bounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

void RTCVideoView::setContentMode(int64_t contentMode) {
  std::lock_guard lock(mutex_);
  if (contentMode == contentMode_) return;
  contentMode_ = contentMode;
  isUpdateNeeded_ = true;
}

int64_t RTCVideoView::contentMode() const {
  std::lock_guard lock(mutex_);
  return contentMode_;
}

RTCVideoQuad RTCVideoView::vertices() const {
  std::lock_guard lock(mutex_);
  return vertices_;
}

void RTCVideoView::setSize(int width, int height) {
  {
    std::lock_guard lock(mutex_);
    if (width != width_ || height != height_) {
      width_ = width;
      height_ = height;
      isUpdateNeeded_ = true;
    }
  }
  const RTCVideoSize size{double(width), double(height)};
  // Posted on every call, even for an unchanged size; the weak pointer lets the view be destroyed
  // before the block runs.
  platform::DispatchQueue::main()->async([weak = weak_from_this(), size] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate().lock()) delegate->videoView(*self, size);
  });
}

// Expects mutex_ to be held. Bounds going from 200 × 100 to 400 × 200 raise the flag but give the
// same quad, hence false.
bool RTCVideoView::updateVerticesLocked() {
  if (!isUpdateNeeded_) return false;
  isUpdateNeeded_ = false;
  const RTCVideoQuad quad = RTCVideoQuadForContentMode(contentMode_, width_, height_, bounds_);
  if (quad == vertices_) return false;
  vertices_ = quad;
  return true;
}

void RTCVideoView::renderFrame(const RTCVideoFrame& frame) {
  if (!draw(frame)) return;
  // Outside the drawing lock: the listener may take a snapshot of this view.
  std::shared_ptr<RTCVideoViewDelegate> delegate = this->delegate().lock();
  if (delegate) delegate->videoView(*this, frame);
}

bool RTCVideoView::draw(const RTCVideoFrame& frame) {
  std::lock_guard drawing(drawingMutex_);
  RTCVideoQuad quad;
  bool quadChanged;
  {
    // Frames are dropped until setSize has given a nonzero size. The quad is copied so that mutex_
    // is free during drawFrame and setters need not wait for it.
    std::lock_guard lock(mutex_);
    // Each frame is given once, so each is new even when its stamp equals the last one's (the
    // engine stamps in milliseconds and can finish two frames in one).
    if (width_ == 0 || height_ == 0) return false;
    quadChanged = updateVerticesLocked();
    quad = vertices_;
  }
  drawFrame(frame, quad, quadChanged);
  std::lock_guard lock(mutex_);
  latest_ = frame;
  ++framesRendered_;
  return true;
}

std::optional<RTCVideoFrame> RTCVideoView::latestFrame() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

// latestFrame is empty from here until another frame is drawn, while framesRendered_ keeps its
// value.
void RTCVideoView::clearFrame() {
  std::lock_guard drawing(drawingMutex_);
  clearDrawing();
  std::lock_guard lock(mutex_);
  latest_.reset();
}

uint64_t RTCVideoView::framesRendered() const {
  std::lock_guard lock(mutex_);
  return framesRendered_;
}

void RTCVideoView::snapshot(SnapshotBlock block) {
  if (!block) return;
  std::shared_ptr<RtcPixelBuffer> image;
  {
    std::lock_guard drawing(drawingMutex_);
    image = currentSnapshot();
  }
  // Called on the caller's thread with the drawing lock released, so the block may call back into
  // the view; the image can be null.
  block(std::move(image), 0);
}

std::shared_ptr<RtcPixelBuffer> RTCVideoView::currentSnapshot() {
  auto frame = latestFrame();
  if (!frame) return nullptr;
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame->buffer);
  return pixels ? RtcBGRAImageOfNV12(pixels->pixelBuffer()) : nullptr;
}
