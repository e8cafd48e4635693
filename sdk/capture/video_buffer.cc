/*
 * Lays out, copies and recycles NV12 frames held in one block: the luma rows, then half as many
 * rows of interleaved chroma. VideoBufferPool lends such buffers as shared pointers whose deleter
 * brings them back, so steady streaming reuses memory instead of allocating for each frame. Pools
 * come from create(), because the deleter needs a weak reference to a pool held by a shared
 * pointer.
 */
#include "sdk/capture/video_buffer.h"

#include <libyuv/planar_functions.h>

#include <cstring>

namespace capture {
namespace {
// Chroma comes in pairs of bytes, so an odd width needs one more: 5 becomes 6, and 4 stays 4.
int evenUp(int value) { return (value + 1) & ~1; }

void shapeNV12(RtcPixelBuffer& buffer, int width, int height) {
  buffer.width = width;
  buffer.height = height;
  buffer.pixelFormat = kPixelFormatNV12;
  buffer.strideY = evenUp(width);
  buffer.strideUV = evenUp(width);
  buffer.data.assign(nv12Size(width, height), 0);
}
}  // namespace

size_t nv12Size(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  size_t stride = size_t(evenUp(width));
  // Odd heights round up for chroma: 5x3 has stride 6, so 18 luma bytes plus 12 chroma bytes make
  // 30.
  return stride * size_t(height) + stride * size_t((height + 1) / 2);
}

std::shared_ptr<RtcPixelBuffer> makeNV12Buffer(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  auto buffer = std::make_shared<RtcPixelBuffer>();
  shapeNV12(*buffer, width, height);
  return buffer;
}

bool isCompleteNV12(const RtcPixelBuffer& buffer) { return RtcIsCompleteNV12(buffer); }

uint8_t* chromaPlane(RtcPixelBuffer& buffer) {
  return buffer.data.data() + size_t(buffer.strideY) * size_t(buffer.height);
}
const uint8_t* chromaPlane(const RtcPixelBuffer& buffer) {
  return buffer.data.data() + size_t(buffer.strideY) * size_t(buffer.height);
}

bool copyNV12(const RtcPixelBuffer& source, RtcPixelBuffer& destination) {
  if (!isCompleteNV12(source) || !isCompleteNV12(destination)) return false;
  // Copies without scaling, so the sizes must match; the strides may differ.
  if (source.width != destination.width || source.height != destination.height) return false;
  libyuv::NV12Copy(source.data.data(), source.strideY, chromaPlane(source), source.strideUV,
                   destination.data.data(), destination.strideY, chromaPlane(destination),
                   destination.strideUV, source.width, source.height);
  return true;
}

void fillBlackNV12(RtcPixelBuffer& buffer) {
  if (!isCompleteNV12(buffer)) return;
  size_t luma = size_t(buffer.strideY) * size_t(buffer.height);
  std::memset(buffer.data.data(), 0, luma);
  // Chroma is neutral at 128, not 0, which would tint the picture.
  std::memset(chromaPlane(buffer), 128, buffer.data.size() - luma);
}

std::shared_ptr<VideoBufferPool> VideoBufferPool::create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  return std::make_shared<VideoBufferPool>(width, height);
}

std::shared_ptr<RtcPixelBuffer> VideoBufferPool::acquire() {
  std::unique_ptr<RtcPixelBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<RtcPixelBuffer>();
  // A holder may have reshaped the buffer it was lent.
  if (buffer->width != width_ || buffer->height != height_ || !isCompleteNV12(*buffer))
    shapeNV12(*buffer, width_, height_);
  // Held weakly, so a lent buffer may outlive the pool and is then deleted rather than returned.
  std::weak_ptr<VideoBufferPool> pool = weak_from_this();
  return std::shared_ptr<RtcPixelBuffer>(buffer.release(), [pool](RtcPixelBuffer* released) {
    if (auto owner = pool.lock())
      owner->giveBack(released);
    else
      delete released;
  });
}

void VideoBufferPool::giveBack(RtcPixelBuffer* buffer) {
  std::unique_ptr<RtcPixelBuffer> owned(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing trims the list, so it can grow to the largest number of buffers lent at once.
  idle_.push_back(std::move(owned));
}

size_t VideoBufferPool::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

}  // namespace capture
