#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/capture/v4l2_device.h"

namespace capture {

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// One driver buffer mapped into the process, unmapped when it goes.
class MappedBuffer {
 public:
  MappedBuffer(void* address, size_t length) : address_(address), length_(length) {}
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  const uint8_t* data() const { return static_cast<const uint8_t*>(address_); }
  size_t length() const { return length_; }

 private:
  void* address_;
  size_t length_;
};

// A video capture device of the kernel, streaming through memory-mapped driver buffers.
// One thread reads at a time; the buffer a read returns goes back to the driver at the next
// read or when streaming stops.
class V4l2KernelDevice : public V4l2Device {
 public:
  // None when the path cannot be opened or is not a streaming capture device.
  static std::shared_ptr<V4l2KernelDevice> open(const std::string& path);
  explicit V4l2KernelDevice(std::unique_ptr<FileDescriptor> fd) : fd_(std::move(fd)) {}
  ~V4l2KernelDevice() override;

  std::vector<V4l2FormatDesc> formats() override;
  std::optional<V4l2Negotiated> setFormat(uint32_t fourcc, int width, int height, int fps) override;
  bool startStreaming() override;
  V4l2Read read(int timeoutMs) override;
  void stopStreaming() override;

 private:
  std::vector<std::pair<int, int>> frameSizes(uint32_t fourcc);
  double maxFps(uint32_t fourcc, int width, int height);
  bool mapBuffers();
  bool requeuePending();
  void releaseBuffers();

  std::unique_ptr<FileDescriptor> fd_;
  std::vector<std::unique_ptr<MappedBuffer>> buffers_;
  std::optional<uint32_t> pending_;  // index of the buffer the last read handed out
  bool streaming_ = false;
};

// The kernel's video devices: /dev/video0, /dev/video1, ... in number order.
class V4l2KernelDeviceLayer : public V4l2DeviceLayer {
 public:
  std::vector<std::string> devicePaths() override;
  std::shared_ptr<V4l2Device> open(const std::string& path) override;
};

}  // namespace capture
