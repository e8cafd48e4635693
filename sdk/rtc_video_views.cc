/*
 * Carries video frames to the screen or to the application. The remote view relays size changes
 * and rendered frames from its video view to two separate delegates, while the external renderer
 * converts frames into buffers that its delegate supplies. For the local camera, RTCLocalVideoView
 * holds a preview view, which passes frames to a display layer unless it is disabled. The layer
 * keeps the last frame and applies rotation and mirroring later, on the main queue. State is
 * guarded by a mutex in each object, and the remote view calls its delegates outside it.
 */
#include "sdk/rtc_video_views.h"

#include <numbers>

#include "platform/dispatch/dispatch_queue.h"

// ---- RTCRemoteVideoView ----

std::shared_ptr<RTCRemoteVideoView> RTCRemoteVideoView::initWithDelegate(
    std::weak_ptr<RTCRemoteVideoViewDelegate> delegate) {
  return initWithDelegate(std::move(delegate), std::make_shared<RTCVideoView>());
}

std::shared_ptr<RTCRemoteVideoView> RTCRemoteVideoView::initWithDelegate(
    std::weak_ptr<RTCRemoteVideoViewDelegate> delegate, std::shared_ptr<RTCVideoView> videoView) {
  auto view = std::make_shared<RTCRemoteVideoView>(videoView);
  // The application's delegate is in place before the video view can report to this object, so an
  // early size change is not lost.
  view->setVideoViewDelegate(std::move(delegate));
  if (videoView) videoView->setDelegate(view);
  return view;
}

std::shared_ptr<RTCVideoRenderer> RTCRemoteVideoView::videoView() const {
  std::lock_guard lock(mutex_);
  return videoView_;
}

void RTCRemoteVideoView::setVideoView(std::shared_ptr<RTCVideoRenderer> videoView) {
  std::lock_guard lock(mutex_);
  videoView_ = std::move(videoView);
}

RTCVideoSize RTCRemoteVideoView::remoteVideoSize() const {
  std::lock_guard lock(mutex_);
  return remoteVideoSize_;
}

void RTCRemoteVideoView::setVideoViewDelegate(std::weak_ptr<RTCRemoteVideoViewDelegate> delegate) {
  std::lock_guard lock(mutex_);
  videoViewDelegate_ = std::move(delegate);
}

void RTCRemoteVideoView::setRtcVideoViewMode(int64_t mode) {
  // A renderer of another class has no content mode to set, so the call does nothing for it.
  if (auto view = std::dynamic_pointer_cast<RTCVideoView>(videoView())) view->setContentMode(mode);
}

void RTCRemoteVideoView::setRenderDelegate(std::weak_ptr<RTCRemoteVideoRenderDelegate> delegate) {
  std::lock_guard lock(mutex_);
  renderDelegate_ = std::move(delegate);
}

RTCVideoSize RTCRemoteVideoView::videoResolution() const {
  std::lock_guard lock(mutex_);
  return videoResolution_;
}

void RTCRemoteVideoView::setVideoResolution(RTCVideoSize resolution) {
  std::lock_guard lock(mutex_);
  videoResolution_ = resolution;
}

void RTCRemoteVideoView::videoView(RTCVideoView& view, RTCVideoSize didChangeVideoSize) {
  std::shared_ptr<RTCRemoteVideoViewDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // A view that has since been replaced may still report; its size must not overwrite that of
    // the current one.
    if (videoView_.get() != &view) return;
    remoteVideoSize_ = didChangeVideoSize;
    delegate = videoViewDelegate_.lock();
  }
  // Called after the lock is released, so the delegate can read remoteVideoSize or change its
  // registration without a deadlock.
  if (delegate) delegate->remoteVideoView(*this, didChangeVideoSize);
}

void RTCRemoteVideoView::videoView(RTCVideoView&, const RTCVideoFrame& frameRendered) {
  std::shared_ptr<RTCRemoteVideoRenderDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = renderDelegate_.lock();
  }
  // Checked before the frame is wrapped, so nothing is built when nobody listens.
  if (!delegate) return;
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frameRendered.buffer);
  if (!pixels) return;
  // Nanoseconds become whole milliseconds over a timescale of 1000: 1,234,567,890 ns gives
  // 1234/1000 s, and the remainder is cut off.
  auto frame = RtcVideoFrame::initWithPixelBuffer(
      pixels->pixelBuffer(), RtcMediaTime{frameRendered.timeStampNs / 1'000'000, 1000});
  if (frame) delegate->remoteVideoView(*this, std::move(frame));
}

// ---- RtcExternalVideoRender ----

void RtcExternalVideoRender::setSize(int width, int height) {
  if (auto delegate = apiRenderDelegate_.lock())
    delegate->onVideoSizeChange(width, height, userID_);
}

// The delegate first supplies a BGRA buffer of the frame's size, then gets it back filled. The
// frame is dropped without the second call if it holds no pixel buffer, the delegate returns null
// or the conversion fails.
void RtcExternalVideoRender::renderFrame(const RTCVideoFrame& frame) {
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
  if (!pixels) return;
  auto delegate = apiRenderDelegate_.lock();
  if (!delegate) return;
  auto buffer =
      delegate->onCreateInputBufferWithWidth(frame.width, frame.height, 0, kFormatBGRA, userID_);
  if (!buffer) return;
  if (!RTCCVPixelBuffer::NV12ToBGRA(pixels->pixelBuffer(), buffer)) return;
  delegate->onPixelBufferCopyed(std::move(buffer), userID_);
}

// ---- RTCSampleBufferDisplayLayer ----

void RTCSampleBufferDisplayLayer::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                                  RTCVideoBufferOutput*) {
  if (!frame || !frame->pixelBuffer) return;
  std::lock_guard lock(mutex_);
  // The frame's own rotation wins over one given to setRotation, which therefore lasts only until
  // a frame with a different value arrives.
  if (frame->rotation != rotation_) {
    rotation_ = frame->rotation;
    shouldUpdateTransform_ = true;
  }
  // Also picks up changes from setRotation and setMirrored, which only raise the flag; they take
  // effect with the next frame.
  if (shouldUpdateTransform_) postTransformLocked();
  displayed_ = std::move(frame);
}

// The caller holds mutex_. A rotation of 90 becomes 90 / 180 * pi, about 1.571 radians, and
// mirroring becomes a horizontal scale of -1.
void RTCSampleBufferDisplayLayer::postTransformLocked() {
  shouldUpdateTransform_ = false;
  const RTCDisplayLayerTransform transform{double(rotation_) / 180.0 * std::numbers::pi,
                                           mirrored_ ? -1.0 : 1.0};
  // The transform is captured by value, so the task applies the state at posting time, and the
  // weak pointer lets the layer go away first. The task takes the mutex itself, so it must not run
  // inline while the caller still holds it.
  platform::DispatchQueue::main()->async([weak = weak_from_this(), transform] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->transform_ = transform;
    }
  });
}

void RTCSampleBufferDisplayLayer::setRotation(uint64_t rotation) {
  std::lock_guard lock(mutex_);
  if (rotation == rotation_) return;
  rotation_ = rotation;
  shouldUpdateTransform_ = true;
}

void RTCSampleBufferDisplayLayer::setMirrored(bool mirrored) {
  std::lock_guard lock(mutex_);
  // An unchanged value raises no flag, which spares the main queue a needless task.
  if (mirrored == mirrored_) return;
  mirrored_ = mirrored;
  shouldUpdateTransform_ = true;
}

uint64_t RTCSampleBufferDisplayLayer::rotation() const {
  std::lock_guard lock(mutex_);
  return rotation_;
}

bool RTCSampleBufferDisplayLayer::mirrored() const {
  std::lock_guard lock(mutex_);
  return mirrored_;
}

bool RTCSampleBufferDisplayLayer::shouldUpdateTransform() const {
  std::lock_guard lock(mutex_);
  return shouldUpdateTransform_;
}

RTCDisplayLayerTransform RTCSampleBufferDisplayLayer::transform() const {
  std::lock_guard lock(mutex_);
  return transform_;
}

std::shared_ptr<RtcVideoFrame> RTCSampleBufferDisplayLayer::displayedFrame() const {
  std::lock_guard lock(mutex_);
  return displayed_;
}

// Null until a frame has been shown. Only the pointer is taken under the lock; the conversion to
// BGRA runs outside it, so incoming frames need not wait. Stored frames have a pixel buffer,
// because inputVideoFrame rejects those without one.
std::shared_ptr<RtcPixelBuffer> RTCSampleBufferDisplayLayer::snapshot() const {
  std::shared_ptr<RtcVideoFrame> frame;
  {
    std::lock_guard lock(mutex_);
    frame = displayed_;
  }
  return frame ? RtcBGRAImageOfNV12(frame->pixelBuffer) : nullptr;
}

void RTCSampleBufferDisplayLayer::setVideoGravity(std::string gravity) {
  std::lock_guard lock(mutex_);
  videoGravity_ = std::move(gravity);
}

std::string RTCSampleBufferDisplayLayer::videoGravity() const {
  std::lock_guard lock(mutex_);
  return videoGravity_;
}

void RTCSampleBufferDisplayLayer::setFrame(RTCVideoSize frame) {
  std::lock_guard lock(mutex_);
  frame_ = frame;
}

RTCVideoSize RTCSampleBufferDisplayLayer::frame() const {
  std::lock_guard lock(mutex_);
  return frame_;
}

// ---- RTCCameraPreviewView ----

RTCCameraPreviewView::RTCCameraPreviewView()
    : displayLayer_(std::make_shared<RTCSampleBufferDisplayLayer>()) {
  displayLayer_->setVideoGravity(kRTCVideoGravityResizeAspectFill);
  // Starts as the front camera, which also makes the layer mirrored from the beginning.
  setCameraFace(true);
}

void RTCCameraPreviewView::setCameraFace(bool front) {
  {
    std::lock_guard lock(mutex_);
    cameraFace_ = front;
  }
  // The layer has its own mutex, so it is called after this view's lock is released.
  displayLayer_->setMirrored(front);
}

bool RTCCameraPreviewView::cameraFace() const {
  std::lock_guard lock(mutex_);
  return cameraFace_;
}

void RTCCameraPreviewView::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool RTCCameraPreviewView::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void RTCCameraPreviewView::setVideoGravity(std::string gravity) {
  displayLayer_->setVideoGravity(std::move(gravity));
}

std::string RTCCameraPreviewView::videoGravity() const { return displayLayer_->videoGravity(); }

void RTCCameraPreviewView::setBounds(RTCVideoSize bounds) { displayLayer_->setFrame(bounds); }

void RTCCameraPreviewView::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                           RTCVideoBufferOutput* fromOutput) {
  // Frames are dropped while disabled, but the layer keeps its last one, so a snapshot still
  // returns that picture.
  if (!enabled()) return;
  displayLayer_->inputVideoFrame(std::move(frame), fromOutput);
}

void RTCCameraPreviewView::snapshot(SnapshotBlock block) {
  // The block runs before this method returns, and gets a null image if no frame has arrived yet.
  if (block) block(displayLayer_->snapshot(), 0);
}

// ---- RTCLocalVideoView ----

std::shared_ptr<RTCLocalVideoView> RTCLocalVideoView::initWithDelegate(std::shared_ptr<void>) {
  return std::make_shared<RTCLocalVideoView>();
}

RTCLocalVideoView::RTCLocalVideoView() : videoView_(std::make_shared<RTCCameraPreviewView>()) {
  // Replaces the aspect fill set by the preview's constructor, so the whole picture is fitted in
  // rather than cropped.
  videoView_->setVideoGravity(kRTCVideoGravityResizeAspect);
}
