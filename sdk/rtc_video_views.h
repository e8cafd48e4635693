#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_video_view.h"
#include "sdk/capture/rtc_video_buffer_input.h"
#include "sdk/model/rtc_video_frame.h"

// ---- Remote views ----

class RTCRemoteVideoView;

// The application's listener of a remote view.
class RTCRemoteVideoViewDelegate {
 public:
  virtual ~RTCRemoteVideoViewDelegate() = default;
  virtual void remoteVideoView(RTCRemoteVideoView& view, RTCVideoSize didChangeVideoSize) = 0;
};

// Takes every frame a remote view draws (the facade, while the recorder mixes remote users).
class RTCRemoteVideoRenderDelegate {
 public:
  virtual ~RTCRemoteVideoRenderDelegate() = default;
  virtual void remoteVideoView(RTCRemoteVideoView& view,
                               std::shared_ptr<RtcVideoFrame> didRenderedFrame) = 0;
};

// Where the application shows one remote user's video: its video view is the renderer that the
// facade adds to the user's remote track.
class RTCRemoteVideoView : public RTCVideoViewDelegate,
                           public std::enable_shared_from_this<RTCRemoteVideoView> {
 public:
  // A remote view with a toolkit-neutral video view of its own.
  static std::shared_ptr<RTCRemoteVideoView> initWithDelegate(
      std::weak_ptr<RTCRemoteVideoViewDelegate> delegate);
  // A remote view around a video view the application made (for example a GL view).
  static std::shared_ptr<RTCRemoteVideoView> initWithDelegate(
      std::weak_ptr<RTCRemoteVideoViewDelegate> delegate, std::shared_ptr<RTCVideoView> videoView);
  // A remote view whose renderer the application supplies and draws with itself.
  explicit RTCRemoteVideoView(std::shared_ptr<RTCVideoRenderer> renderer)
      : videoView_(std::move(renderer)) {}

  // The renderer to add to a remote video track.
  std::shared_ptr<RTCVideoRenderer> renderer() const { return videoView(); }
  std::shared_ptr<RTCVideoRenderer> videoView() const;
  void setVideoView(std::shared_ptr<RTCVideoRenderer> videoView);
  RTCVideoSize remoteVideoSize() const;
  void setVideoViewDelegate(std::weak_ptr<RTCRemoteVideoViewDelegate> delegate);
  // The content mode of the video view (when it is one of this SDK's video views).
  void setRtcVideoViewMode(int64_t mode);
  // The remote user shown; set by the facade.
  int64_t userId() const { return userId_; }
  void setUserId(int64_t userId) { userId_ = userId; }
  void setRenderDelegate(std::weak_ptr<RTCRemoteVideoRenderDelegate> delegate);
  // Kept for the application; the view never sets it.
  RTCVideoSize videoResolution() const;
  void setVideoResolution(RTCVideoSize resolution);

  void videoView(RTCVideoView& view, RTCVideoSize didChangeVideoSize) override;
  void videoView(RTCVideoView& view, const RTCVideoFrame& frameRendered) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RTCVideoRenderer> videoView_;
  std::weak_ptr<RTCRemoteVideoViewDelegate> videoViewDelegate_;
  std::weak_ptr<RTCRemoteVideoRenderDelegate> renderDelegate_;
  RTCVideoSize remoteVideoSize_;
  RTCVideoSize videoResolution_;
  std::atomic<int64_t> userId_{0};
};

// ---- External rendering ----

// The application's receiver of remote frames when it renders them itself.
class QueloRtcApiRenderDelegate {
 public:
  virtual ~QueloRtcApiRenderDelegate() = default;
  // A destination for a frame of that size (format 'BGRA'), owned by the application, or none
  // to skip the frame.
  virtual std::shared_ptr<RtcPixelBuffer> onCreateInputBufferWithWidth(
      int32_t width, int32_t height, int32_t stride, uint32_t format, int64_t userID) = 0;
  // The frame has been copied into the buffer.
  virtual void onPixelBufferCopyed(std::shared_ptr<RtcPixelBuffer> buffer, int64_t userID) = 0;
  virtual void onVideoSizeChange(int32_t /*width*/, int32_t /*height*/, int64_t /*userID*/) {}
};

// A renderer that hands each remote frame of one user to the application's render delegate as
// a BGRA picture instead of drawing it. Called on the engine's frame-delivery thread.
class RtcExternalVideoRender : public RTCVideoRenderer {
 public:
  static constexpr uint32_t kFormatBGRA = kRtcPixelFormatBGRA;

  static std::shared_ptr<RtcExternalVideoRender> initWithDelegate(
      std::weak_ptr<QueloRtcApiRenderDelegate> delegate, int64_t userID) {
    return std::make_shared<RtcExternalVideoRender>(std::move(delegate), userID);
  }
  RtcExternalVideoRender(std::weak_ptr<QueloRtcApiRenderDelegate> delegate, int64_t userID)
      : apiRenderDelegate_(std::move(delegate)), userID_(userID) {}

  int64_t userID() const { return userID_; }

  void setSize(int width, int height) override;
  // Only frames with pixels are handed out, and only once they were copied in full into the
  // application's buffer.
  void renderFrame(const RTCVideoFrame& frame) override;

 private:
  std::weak_ptr<QueloRtcApiRenderDelegate> apiRenderDelegate_;
  const int64_t userID_;
};

// ---- Local preview ----

// How a display layer fits the picture into its frame.
inline constexpr const char* kRTCVideoGravityResizeAspect = "resizeAspect";
inline constexpr const char* kRTCVideoGravityResizeAspectFill = "resizeAspectFill";
inline constexpr const char* kRTCVideoGravityResize = "resize";

// The transform a display layer shows its picture with: a turn about the z axis, and x scaled
// by −1 when mirrored.
struct RTCDisplayLayerTransform {
  double rotationRadians = 0;
  double xScale = 1;
  bool operator==(const RTCDisplayLayerTransform&) const = default;
};

// Shows captured frames: keeps the last frame given, which the toolkit draws with transform()
// and which is the source of snapshots.
class RTCSampleBufferDisplayLayer
    : public RTCVideoBufferInput,
      public std::enable_shared_from_this<RTCSampleBufferDisplayLayer> {
 public:
  // Called on the camera's frame thread; a transform change is posted to the main queue.
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;
  void setRotation(uint64_t rotation);
  void setMirrored(bool mirrored);
  uint64_t rotation() const;
  bool mirrored() const;
  bool shouldUpdateTransform() const;
  // Changed on the main queue only.
  RTCDisplayLayerTransform transform() const;
  std::shared_ptr<RtcVideoFrame> displayedFrame() const;
  // The pixels of the last frame given, as captured (without rotation or mirroring), in BGRA;
  // none before the first frame.
  std::shared_ptr<RtcPixelBuffer> snapshot() const;

  void setVideoGravity(std::string gravity);
  std::string videoGravity() const;
  void setFrame(RTCVideoSize frame);
  RTCVideoSize frame() const;

 private:
  void postTransformLocked();

  mutable std::mutex mutex_;
  bool shouldUpdateTransform_ = false;
  std::shared_ptr<RtcVideoFrame> displayed_;
  bool mirrored_ = false;
  uint64_t rotation_ = 0;
  RTCDisplayLayerTransform transform_;
  std::string videoGravity_ = kRTCVideoGravityResizeAspectFill;
  RTCVideoSize frame_;
};

// The local camera preview, fed by the last node of the camera pipeline; mirrored while it
// shows the front camera.
class RTCCameraPreviewView : public RTCVideoBufferInput, public RTCVideoRenderer {
 public:
  // Enabled and showing the front camera (so the preview starts mirrored).
  RTCCameraPreviewView();

  // YES for the front camera; also sets the layer's mirroring.
  void setCameraFace(bool front);
  bool cameraFace() const;
  // Frames are shown only while enabled.
  void setEnabled(bool enabled);
  bool enabled() const;
  // The display layer's gravity.
  void setVideoGravity(std::string gravity);
  std::string videoGravity() const;
  const std::shared_ptr<RTCSampleBufferDisplayLayer>& displayLayer() const { return displayLayer_; }
  // The view's layout: the display layer takes the view's bounds as its frame.
  void setBounds(RTCVideoSize bounds);

  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;
  bool respondsToSnapshot() const override { return true; }
  // Calls the block at once with the display layer's snapshot (none before the first frame)
  // and 0; nothing without a block.
  void snapshot(SnapshotBlock block) override;
  // The preview is fed through inputVideoFrame only.
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame&) override {}

 private:
  mutable std::mutex mutex_;
  bool cameraFace_ = true;
  bool enabled_ = true;
  const std::shared_ptr<RTCSampleBufferDisplayLayer> displayLayer_;
};

// The application's local view: holds the camera preview.
class RTCLocalVideoView {
 public:
  // The argument is not used.
  static std::shared_ptr<RTCLocalVideoView> initWithDelegate(std::shared_ptr<void> delegate = {});
  RTCLocalVideoView();
  const std::shared_ptr<RTCCameraPreviewView>& videoView() const { return videoView_; }

 private:
  std::shared_ptr<RTCCameraPreviewView> videoView_;
};
