/*
 * Draws NV12 frames into an offscreen texture of the view's size and reads the result back as a
 * BGRA picture. The GL objects are made at the first draw and kept for later ones, and the
 * target's storage is reallocated only when the size changes. A snapshot reads the same
 * framebuffer that the last draw filled. Drawing, reading back and destroying each hold an
 * EglContext::Current while they touch GL.
 */
#include "platform/webrtc/gl/rtc_eagl_video_view.h"

#include <GLES2/gl2.h>
#include <libyuv/convert_argb.h>

#include <cmath>
#include <vector>

#include "platform/webrtc/gl/rtc_default_shader.h"

using platform::gl::EglContext;
using platform::gl::RTCDefaultShader;

struct RTCEAGLVideoView::GlObjects {
  std::unique_ptr<RTCDefaultShader> shader;
  GLuint yTexture = 0, uvTexture = 0;
  GLuint targetTexture = 0, framebuffer = 0;
  // The size of the target's storage. It starts at zero, which drawFrame never asks for, so the
  // first prepareTarget always allocates.
  int targetWidth = 0, targetHeight = 0;
  std::vector<uint8_t> rows;  // a plane's rows without their padding

  // Needs the view's context current, unless abandon() was called.
  ~GlObjects() {
    shader.reset();
    const GLuint textures[] = {yTexture, uvTexture, targetTexture};
    // GL ignores zero names in the list, so a partly filled set can be deleted in one call.
    if (yTexture || uvTexture || targetTexture) glDeleteTextures(3, textures);
    if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
  }

  // For when the context can no longer be made current: the names leak, since deleting them
  // would reach whatever context is current instead.
  void abandon() {
    if (shader) shader->abandon();
    yTexture = uvTexture = targetTexture = framebuffer = 0;
  }
};

namespace {

// ES 2 samples a texture whose sides are not powers of two as black unless it clamps to the edge
// and uses a filter without mipmaps. The defaults are repeat and a mipmap filter, so these
// settings are required for ordinary video sizes.
GLuint makeTexture(GLint filter) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

// Uploads `rows` rows of `rowBytes` bytes that lie `stride` bytes apart.
void uploadPlane(GLuint texture, GLenum format, int width, int height, const uint8_t* data,
                 size_t stride, size_t rowBytes, std::vector<uint8_t>& scratch) {
  const uint8_t* pixels = data;
  // Core ES 2 cannot skip padding between rows, so padded planes are packed first. With a stride
  // of 640 and 638 bytes per row, row 1 moves from offset 640 to 638.
  if (stride != rowBytes) {
    scratch.resize(rowBytes * size_t(height));
    for (int row = 0; row < height; ++row)
      std::copy_n(data + size_t(row) * stride, rowBytes, scratch.data() + size_t(row) * rowBytes);
    pixels = scratch.data();
  }
  glBindTexture(GL_TEXTURE_2D, texture);
  // The default alignment of 4 would make GL expect each 638-byte row to take 640 bytes, skewing
  // the picture and reading past the end.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // ES 2 wants the internal format equal to the pixel format, hence the same argument twice.
  glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
}

}  // namespace

std::shared_ptr<RTCEAGLVideoView> RTCEAGLVideoView::create(std::string* error) {
  auto context = EglContext::create(error);
  if (!context) return nullptr;
  return std::make_shared<RTCEAGLVideoView>(std::move(context));
}

RTCEAGLVideoView::RTCEAGLVideoView(std::shared_ptr<EglContext> context)
    : context_(std::move(context)) {}

// A view that never made GL objects needs no context here. Otherwise the guard is taken first, so
// the names are deleted in the context that owns them, or abandoned if it cannot be bound.
RTCEAGLVideoView::~RTCEAGLVideoView() {
  if (!gl_) return;
  EglContext::Current current(*context_);
  if (!current.ok()) gl_->abandon();
  gl_.reset();
}

// Needs the context current. If the shader cannot be built, gl_ stays null and the next draw tries
// again from the start.
bool RTCEAGLVideoView::prepareTarget(int width, int height) {
  if (!gl_) {
    auto objects = std::make_unique<GlObjects>();
    objects->shader = RTCDefaultShader::initWithVertices(kRTCFullVideoQuad);
    if (!objects->shader) return false;
    objects->yTexture = makeTexture(GL_LINEAR);
    objects->uvTexture = makeTexture(GL_LINEAR);
    objects->targetTexture = makeTexture(GL_NEAREST);
    glGenFramebuffers(1, &objects->framebuffer);
    gl_ = std::move(objects);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, gl_->framebuffer);
  // New storage has undefined contents; drawFrame clears it before drawing.
  if (width != gl_->targetWidth || height != gl_->targetHeight) {
    glBindTexture(GL_TEXTURE_2D, gl_->targetTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl_->targetTexture,
                           0);
    gl_->targetWidth = width;
    gl_->targetHeight = height;
  }
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

// Call after prepareTarget, which creates the textures and the scratch rows used here.
bool RTCEAGLVideoView::uploadPlanes(const RtcPixelBuffer& picture) {
  if (!RtcIsCompleteNV12(picture)) return false;
  // Chroma has half the resolution, rounded up so that odd sizes keep their last column and row: a
  // 5x3 picture has 3x2 chroma samples.
  const int chromaWidth = (picture.width + 1) / 2, chromaHeight = (picture.height + 1) / 2;
  uploadPlane(gl_->yTexture, GL_LUMINANCE, picture.width, picture.height, picture.data.data(),
              size_t(picture.strideY), size_t(picture.width), gl_->rows);
  // The chroma plane follows the whole luma plane, padding included. Each of its samples is two
  // bytes, so a row holds twice chromaWidth.
  const uint8_t* chroma = picture.data.data() + size_t(picture.strideY) * size_t(picture.height);
  uploadPlane(gl_->uvTexture, GL_LUMINANCE_ALPHA, chromaWidth, chromaHeight, chroma,
              size_t(picture.strideUV), size_t(chromaWidth) * 2, gl_->rows);
  return true;
}

void RTCEAGLVideoView::drawFrame(const RTCVideoFrame& frame, const RTCVideoQuad& quad,
                                 bool quadChanged) {
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
  const RTCVideoSize size = bounds();
  const int width = int(std::lround(size.width)), height = int(std::lround(size.height));
  // A frame in another kind of buffer, or a view that rounds to no pixels, is skipped and the
  // earlier picture stays.
  if (!pixels || !pixels->pixelBuffer() || width <= 0 || height <= 0) return;
  EglContext::Current current(*context_);
  if (!current.ok() || !prepareTarget(width, height)) return;
  // Follows prepareTarget because the shader does not exist before the first successful call.
  if (quadChanged) gl_->shader->updateVertices(quad);
  if (!uploadPlanes(*pixels->pixelBuffer())) return;
  glViewport(0, 0, width, height);
  // Whatever the quad leaves uncovered stays opaque black.
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  gl_->shader->applyShadingForFrame(frame.rotation, gl_->yTexture, gl_->uvTexture);
  // Waits for the drawing to complete while the guard still holds the context.
  glFinish();
  drawn_ = true;
}

std::shared_ptr<RtcPixelBuffer> RTCEAGLVideoView::currentSnapshot() {
  if (!drawn_ || !gl_) return nullptr;
  EglContext::Current current(*context_);
  if (!current.ok()) return nullptr;
  // The size of the target as allocated, not bounds(), which may have changed since the last draw.
  const int width = gl_->targetWidth, height = gl_->targetHeight;
  std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, gl_->framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  auto image = RtcMakeBGRABuffer(width, height);
  // GL's first row is the bottom one: a negative height turns the picture upright. libyuv
  // names formats by word order, so its "ABGR" is R, G, B, A in memory.
  libyuv::ABGRToARGB(rgba.data(), width * 4, image->data.data(), image->strideY, width, -height);
  return image;
}
