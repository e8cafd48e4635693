#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace capture {

// One capture format a video device lists: its pixel layout, size and fastest rate.
struct V4l2FormatDesc {
  uint32_t fourcc = 0;
  int width = 0;
  int height = 0;
  double maxFps = 0;
};

// What the driver settled on when asked for a format; it may differ from what was asked.
struct V4l2Negotiated {
  uint32_t fourcc = 0;
  int width = 0;
  int height = 0;
  int bytesPerLine = 0;
  int fps = 0;
};

// One dequeued buffer. `data` stays valid until the next read or stop.
struct V4l2Buffer {
  const uint8_t* data = nullptr;
  size_t bytesUsed = 0;
  int64_t timestampNs = 0;
};

enum class V4l2ReadStatus { Frame, Timeout, Disconnected, Failed };

struct V4l2Read {
  V4l2ReadStatus status = V4l2ReadStatus::Timeout;
  V4l2Buffer buffer;
};

// An opened video device (the kernel's ioctl and mmap interface, or a fake in tests).
class V4l2Device {
 public:
  virtual ~V4l2Device() = default;
  virtual std::vector<V4l2FormatDesc> formats() = 0;
  virtual std::optional<V4l2Negotiated> setFormat(uint32_t fourcc, int width, int height,
                                                  int fps) = 0;
  virtual bool startStreaming() = 0;
  // Waits up to `timeoutMs` for the next filled buffer.
  virtual V4l2Read read(int timeoutMs) = 0;
  virtual void stopStreaming() = 0;
};

class V4l2DeviceLayer {
 public:
  virtual ~V4l2DeviceLayer() = default;
  virtual std::vector<std::string> devicePaths() = 0;
  virtual std::shared_ptr<V4l2Device> open(const std::string& path) = 0;
};

}  // namespace capture
