#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "sdk/model/rtc_video_frame.h"

// Where the application shows one remote user's video: the renderer that the facade adds to the
// user's remote track. The application supplies the renderer that draws (or counts) frames.
class RTCRemoteVideoView {
 public:
  explicit RTCRemoteVideoView(std::shared_ptr<RTCVideoRenderer> renderer)
      : renderer_(std::move(renderer)) {}

  // The renderer to add to a remote video track.
  const std::shared_ptr<RTCVideoRenderer>& renderer() const { return renderer_; }
  // The remote user shown; set by the facade.
  int64_t userId() const { return userId_; }
  void setUserId(int64_t userId) { userId_ = userId; }

 private:
  std::shared_ptr<RTCVideoRenderer> renderer_;
  std::atomic<int64_t> userId_{0};
};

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

// A renderer that hands each remote frame of one user to the application's render delegate
// instead of drawing it. Called on the engine's frame-delivery thread.
class RtcExternalVideoRender : public RTCVideoRenderer {
 public:
  static constexpr uint32_t kFormatBGRA = 0x42475241;  // 'BGRA'

  static std::shared_ptr<RtcExternalVideoRender> initWithDelegate(
      std::weak_ptr<QueloRtcApiRenderDelegate> delegate, int64_t userID) {
    return std::make_shared<RtcExternalVideoRender>(std::move(delegate), userID);
  }
  RtcExternalVideoRender(std::weak_ptr<QueloRtcApiRenderDelegate> delegate, int64_t userID)
      : apiRenderDelegate_(std::move(delegate)), userID_(userID) {}

  int64_t userID() const { return userID_; }

  void setSize(int width, int height) override {
    if (auto delegate = apiRenderDelegate_.lock())
      delegate->onVideoSizeChange(width, height, userID_);
  }
  void renderFrame(const RTCVideoFrame& frame) override {
    auto delegate = apiRenderDelegate_.lock();
    if (!delegate) return;
    auto buffer =
        delegate->onCreateInputBufferWithWidth(frame.width, frame.height, 0, kFormatBGRA, userID_);
    if (!buffer) return;
    // Frames of this engine carry their size only: the copy fills in the picture's size.
    buffer->width = frame.width;
    buffer->height = frame.height;
    delegate->onPixelBufferCopyed(std::move(buffer), userID_);
  }

 private:
  std::weak_ptr<QueloRtcApiRenderDelegate> apiRenderDelegate_;
  const int64_t userID_;
};
