/*
 * Opens an OpenGL ES 2 context that needs no window and lends it to one thread at a time. Creation
 * goes from display to configuration to context and stops at the first step that fails, with a
 * reason. To draw, a caller constructs a Current, checks ok(), and keeps the guard alive for as
 * long as it makes GL calls.
 */
#include "platform/webrtc/gl/egl_context.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

namespace platform::gl {
namespace {

// Matches whole names in a space-separated list: a bare strstr would find "EGL_KHR_image" inside
// "EGL_KHR_image_base". A null list, which eglQueryString returns on failure, counts as having no
// extensions.
bool hasExtension(const char* list, const char* name) {
  if (!list) return false;
  const size_t length = std::strlen(name);
  for (const char* at = std::strstr(list, name); at; at = std::strstr(at + length, name)) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

EGLDisplay headlessDisplay() {
  // Asked without a display, because the platform has to be chosen before a display exists. EGL
  // without client extensions answers null, which leads to the default display.
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay) {
      EGLDisplay display =
          getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (display != EGL_NO_DISPLAY) return display;
    }
  }
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

// eglGetError also resets the error, so call this straight after the failing call, before another
// EGL call overwrites the code.
std::string eglErrorText(const char* what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04x", eglGetError());
  return std::string(what) + " failed (EGL error " + code + ")";
}

}  // namespace

std::shared_ptr<EglContext> EglContext::create(std::string* error) {
  auto fail = [&](std::string reason) -> std::shared_ptr<EglContext> {
    if (error) *error = std::move(reason);
    return nullptr;
  };
  EGLDisplay display = headlessDisplay();
  if (display == EGL_NO_DISPLAY) return fail("no EGL display");
  if (!eglInitialize(display, nullptr, nullptr)) return fail(eglErrorText("eglInitialize"));
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  // Current binds the context with no draw or read surface, which EGL allows only with this
  // extension.
  if (!hasExtension(extensions, "EGL_KHR_surfaceless_context"))
    return fail("the EGL display cannot make a context current without a surface");
  // The bound API is per-thread state that eglCreateContext consults, so this has to come before
  // it on the same thread.
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return fail(eglErrorText("eglBindAPI"));
  const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // eglChooseConfig can succeed with zero matches, hence the test of count as well.
  if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count == 0) {
    if (!hasExtension(extensions, "EGL_KHR_no_config_context"))
      return fail("no EGL configuration for OpenGL ES 2");
    config = EGL_NO_CONFIG_KHR;
  }
  const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
  if (context == EGL_NO_CONTEXT) return fail(eglErrorText("eglCreateContext"));
  return std::make_shared<EglContext>(display, context);
}

EglContext::~EglContext() {
  // The display stays initialised: other contexts of the process may share it.
  eglDestroyContext(display_, context_);
}

// The lock is declared before ok_, so the mutex is held before the context is bound. The mutex is
// not recursive: a thread must not open a second guard on the same context while it holds one.
EglContext::Current::Current(EglContext& context)
    : context_(context),
      lock_(context.mutex_),
      ok_(eglMakeCurrent(context.display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context.context_)) {}

// Unbinds before lock_ is released, since members are destroyed after this body; otherwise the
// next thread could try to bind a context still current here.
EglContext::Current::~Current() {
  if (ok_) eglMakeCurrent(context_.display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace platform::gl
