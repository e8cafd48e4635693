#pragma once

#include <memory>
#include <string>

#include "platform/webrtc/gl/egl_context.h"
#include "platform/webrtc/rtc_video_view.h"

namespace platform::gl {
class RTCDefaultShader;
}

// A video view that draws with OpenGL ES 2 on EGL into a picture of its bounds' size: NV12
// frames are turned into colour by its shader and placed by its content mode (bars for aspect
// fit, cropped for aspect fill). Its snapshot is what it drew. It draws each frame as it
// arrives, on the frame-delivery thread.
class RTCEAGLVideoView : public RTCVideoView {
 public:
  // None, with the reason in `error`, when EGL gives no OpenGL ES 2 context.
  static std::shared_ptr<RTCEAGLVideoView> create(std::string* error = nullptr);
  explicit RTCEAGLVideoView(std::shared_ptr<platform::gl::EglContext> context);
  ~RTCEAGLVideoView() override;

 protected:
  void drawFrame(const RTCVideoFrame& frame, const RTCVideoQuad& quad, bool quadChanged) override;
  // A BGRA picture of the view's bounds as last drawn, first row at the top; none before the
  // first draw.
  std::shared_ptr<RtcPixelBuffer> currentSnapshot() override;
  void clearDrawing() override { drawn_ = false; }

 private:
  struct GlObjects;
  bool prepareTarget(int width, int height);
  bool uploadPlanes(const RtcPixelBuffer& picture);

  std::shared_ptr<platform::gl::EglContext> context_;
  std::unique_ptr<GlObjects> gl_;
  bool drawn_ = false;
};
