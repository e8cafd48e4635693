#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "sdk/capture/camera_backend.h"
#include "sdk/capture/device_frame.h"
#include "sdk/capture/v4l2_device.h"
#include "sdk/capture/video_buffer.h"

namespace capture {

// Cameras of the kernel's video device interface. Devices list their YUYV, NV12 and MJPEG
// formats; frames are read on a thread of the backend, converted into pooled NV12 buffers and
// posted to the frame queue. A device that goes away mid-stream is reported as a runtime error.
class V4l2CameraBackend : public CameraBackend {
 public:
  static constexpr int kErrorDeviceDisconnected = -19;
  static constexpr int kErrorReadFailed = -5;

  explicit V4l2CameraBackend(std::shared_ptr<V4l2DeviceLayer> layer);
  ~V4l2CameraBackend() override;

  std::vector<CameraDevice> devices() override;
  std::optional<std::string> start(const CameraDevice& device, const CameraFormat& format, int fps,
                                   std::shared_ptr<platform::DispatchQueue> frameQueue,
                                   std::weak_ptr<CameraBackendListener> listener) override;
  bool restart() override;
  void stop() override;

  // What the driver agreed to at the last start.
  std::optional<V4l2Negotiated> negotiated() const;

 private:
  std::optional<std::string> open();
  void readLoop(std::shared_ptr<V4l2Device> device, V4l2Negotiated format);
  void joinReader();

  std::shared_ptr<V4l2DeviceLayer> layer_;
  mutable std::mutex mutex_;
  CameraDevice device_;
  CameraFormat format_;
  int fps_ = 0;
  std::shared_ptr<platform::DispatchQueue> frameQueue_;
  std::weak_ptr<CameraBackendListener> listener_;
  std::shared_ptr<V4l2Device> open_;
  std::optional<V4l2Negotiated> negotiated_;
  bool started_ = false;
  std::atomic<bool> reading_{false};
  std::thread reader_;
};

}  // namespace capture
