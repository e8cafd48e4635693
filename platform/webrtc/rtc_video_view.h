#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/webrtc/rtc_media_stream_track.h"

// A width and height in points (video sizes and view bounds).
struct RTCVideoSize {
  double width = 0;
  double height = 0;
  bool operator==(const RTCVideoSize&) const = default;
};

// How a view fits the video into its bounds; any other value stretches.
inline constexpr int64_t kRTCVideoContentModeScaleToFill = 0;
inline constexpr int64_t kRTCVideoContentModeAspectFit = 1;
inline constexpr int64_t kRTCVideoContentModeAspectFill = 2;

// Corners x, y of the drawn quad in the order lower left, lower right, upper right, upper
// left, in normalised device coordinates (the view spans −1 to 1).
using RTCVideoQuad = std::array<float, 8>;
inline constexpr RTCVideoQuad kRTCFullVideoQuad{-1, -1, 1, -1, 1, 1, -1, 1};

// The quad that shows a video of that size in bounds of that size: aspect fill grows one axis
// beyond the view (the picture is cropped), aspect fit shrinks one (bars remain), stretch
// fills the view. A size with a zero side gives the full quad.
RTCVideoQuad RTCVideoQuadForContentMode(int64_t contentMode, int videoWidth, int videoHeight,
                                        RTCVideoSize bounds);

class RTCVideoView;

class RTCVideoViewDelegate {
 public:
  virtual ~RTCVideoViewDelegate() = default;
  // The video's size changed (on the main queue).
  virtual void videoView(RTCVideoView& view, RTCVideoSize didChangeVideoSize) = 0;
  // A frame has been drawn (on the drawing thread, right after the draw).
  virtual void videoView(RTCVideoView& view, const RTCVideoFrame& frameRendered) = 0;
};

// A video view that belongs to no toolkit: it keeps the latest frame it was given as what it
// shows, reports size changes and drawn frames to its delegate, fits the video into its bounds
// by its content mode and takes snapshots. A toolkit draws from latestFrame() and vertices();
// a subclass can draw itself in drawFrame(). Frames are drawn as they arrive, on the
// frame-delivery thread.
class RTCVideoView : public RTCVideoRenderer, public std::enable_shared_from_this<RTCVideoView> {
 public:
  RTCVideoView() = default;

  void setDelegate(std::weak_ptr<RTCVideoViewDelegate> delegate);
  std::weak_ptr<RTCVideoViewDelegate> delegate() const;

  // The view's own size (its layout); the quad is recomputed on the next draw.
  void setBounds(RTCVideoSize bounds);
  RTCVideoSize bounds() const;
  void setContentMode(int64_t contentMode);
  int64_t contentMode() const;
  RTCVideoQuad vertices() const;

  void setSize(int width, int height) override;
  void renderFrame(const RTCVideoFrame& frame) override;
  // The last frame drawn, if any.
  std::optional<RTCVideoFrame> latestFrame() const;
  uint64_t framesRendered() const;
  // Nothing is shown, and snapshots are empty, until the next frame.
  void clearFrame() override;

  bool respondsToSnapshot() const override { return true; }
  // Calls the block at once with the current snapshot and 0; nothing without a block.
  void snapshot(SnapshotBlock block) override;

 protected:
  // Draws a frame with the quad; `quadChanged` when the quad differs from the previous draw.
  // Called with the view's drawing lock held.
  virtual void drawFrame(const RTCVideoFrame& /*frame*/, const RTCVideoQuad& /*quad*/,
                         bool /*quadChanged*/) {}
  // A BGRA picture of what the view shows: here the last drawn frame as it was decoded.
  virtual std::shared_ptr<RtcPixelBuffer> currentSnapshot();
  // Forgets what a subclass drew. Called with the view's drawing lock held.
  virtual void clearDrawing() {}
  std::mutex& drawingMutex() { return drawingMutex_; }

 private:
  // False when nothing was drawn (no size yet).
  bool draw(const RTCVideoFrame& frame);
  bool updateVerticesLocked();

  mutable std::mutex mutex_;
  std::weak_ptr<RTCVideoViewDelegate> delegate_;
  RTCVideoSize bounds_;
  int64_t contentMode_ = kRTCVideoContentModeAspectFill;
  int width_ = 0, height_ = 0;
  bool isUpdateNeeded_ = false;
  RTCVideoQuad vertices_ = kRTCFullVideoQuad;
  std::optional<RTCVideoFrame> latest_;
  uint64_t framesRendered_ = 0;
  // Held while a frame is drawn, so a subclass's drawing state has one user at a time.
  std::mutex drawingMutex_;
};
