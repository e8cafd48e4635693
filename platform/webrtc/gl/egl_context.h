#pragma once

#include <EGL/egl.h>

#include <memory>
#include <mutex>
#include <string>

namespace platform::gl {

// An OpenGL ES 2 context on a display that needs no window system: Mesa's surfaceless
// platform when there is one, else the default display. Drawing goes to framebuffer objects,
// so the context is made current without a surface.
class EglContext {
 public:
  // None, with the reason in `error`, when EGL cannot give such a context.
  static std::shared_ptr<EglContext> create(std::string* error);
  EglContext(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}
  ~EglContext();
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  // Current on the calling thread for the guard's life; one thread at a time.
  class Current {
   public:
    explicit Current(EglContext& context);
    ~Current();
    bool ok() const { return ok_; }

   private:
    EglContext& context_;
    std::unique_lock<std::mutex> lock_;
    bool ok_;
  };

 private:
  EGLDisplay display_;
  EGLContext context_;
  std::mutex mutex_;
};

}  // namespace platform::gl
