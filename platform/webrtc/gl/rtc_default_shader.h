#pragma once

#include <GLES2/gl2.h>

#include <memory>
#include <optional>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_video_view.h"

namespace platform::gl {

// Draws an NV12 picture (a luma and an interleaved chroma texture) as a quad, turning it into
// RGB with BT.601 video-range coefficients, as the BGRA copy of frames does. Needs a current
// OpenGL ES 2 context for every call, including its destruction unless it was abandoned.
class RTCDefaultShader {
 public:
  static std::unique_ptr<RTCDefaultShader> initWithVertices(const RTCVideoQuad& vertices);
  ~RTCDefaultShader();
  RTCDefaultShader(const RTCDefaultShader&) = delete;
  RTCDefaultShader& operator=(const RTCDefaultShader&) = delete;

  // Forgets the program and buffer without a GL call, for when their context can no longer be
  // made current: the names leak rather than be deleted in whatever context is current.
  void abandon();
  // The corners of the quad; the vertex buffer is rewritten at the next draw.
  void updateVertices(const RTCVideoQuad& vertices);
  // Draws the textures (luma as GL_LUMINANCE, chroma as GL_LUMINANCE_ALPHA) turned by the
  // frame's rotation into the current framebuffer.
  void applyShadingForFrame(RTCVideoRotation rotation, GLuint yPlane, GLuint uvPlane);

 private:
  RTCDefaultShader(const RTCVideoQuad& vertices, GLuint program, GLuint vertexBuffer);
  void prepareVertexBufferWithRotation(RTCVideoRotation rotation);

  RTCVideoQuad vertices_;
  bool isVertexUpdate_ = true;
  GLuint program_;
  GLuint vertexBuffer_;
  std::optional<RTCVideoRotation> currentRotation_;
};

}  // namespace platform::gl
