#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sdk/capture/video_buffer_pipeline.h"
#include "sdk/extension/quelo_plugins.h"

// Hands every frame to the beauty plug-in and sends on what the plug-in hands back, with the
// rotation of the frame that first set up the plug-in. While beauty is on, the frames it sends
// are to be copied before anyone draws into them.
class QRTCVideoBufferBeautyNode : public RTCVideoBufferNode,
                                  public QueloRtcBeautyProcessListener,
                                  public std::enable_shared_from_this<QRTCVideoBufferBeautyNode> {
 public:
  void setBeautyManager(const std::shared_ptr<QueloRtcBeautyManager>& manager);
  void setConfig(std::shared_ptr<RtcBeautyConfig> config);
  std::shared_ptr<RtcBeautyConfig> config() const;
  bool needCopyBuffer() const override;

  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;
  void qrtcBeautyManager(QueloRtcBeautyManager& manager,
                         std::shared_ptr<RtcSampleBuffer> processSampleBufferCompleted) override;

 private:
  std::weak_ptr<QueloRtcBeautyManager> beautyManager_;
  mutable std::mutex mutex_;
  std::shared_ptr<RtcBeautyConfig> config_;
  std::atomic<uint64_t> rotation_{0};
};

// Hands frames to the video-process plug-in while its watermark is on and sends on what the
// plug-in hands back; otherwise frames pass unchanged. Works on a copy when the node before it
// asks for copies.
class QRTCVideoBufferWatermarkNode
    : public RTCVideoBufferNode,
      public QueloRtcVideoProcessManagerListener,
      public std::enable_shared_from_this<QRTCVideoBufferWatermarkNode> {
 public:
  void setProcessManager(const std::shared_ptr<QueloRtcVideoProcessManager>& manager);
  void setConfig(std::shared_ptr<QRTCVideoProcessConfig> config);
  std::shared_ptr<QRTCVideoProcessConfig> config() const;

  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;
  void qrtcVideoProcessManager(
      QueloRtcVideoProcessManager& manager,
      std::shared_ptr<RtcSampleBuffer> processSampleBufferCompleted) override;

 private:
  std::weak_ptr<QueloRtcVideoProcessManager> processManager_;
  mutable std::mutex mutex_;
  std::shared_ptr<QRTCVideoProcessConfig> config_;
  std::atomic<uint64_t> rotation_{0};
};
