#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_video_capturer.h"
#include "sdk/capture/frame_scaler.h"
#include "sdk/capture/video_buffer_pipeline.h"
#include "sdk/capture/video_capturer_delegate.h"
#include "sdk/capture/video_processing_nodes.h"
#include "sdk/extension/rtc_extension_factory.h"

namespace capture {

// Sits between one capturer and the engine's video source. It is the entrance of a pipeline
// of processing nodes (beauty, the application's processor, watermark) whose last node also
// feeds the preview and the recorder, and the pipeline's final target: there each frame is
// limited to the rate the capturer reported, scaled to the size it asked for, stamped in
// nanoseconds and handed to the video source. Frames pass synchronously on the thread that
// delivered them; set-up calls come from the facade's thread.
class CaptureController : public RTCVideoBufferNode,
                          public QueloVideoCapturerDelegate,
                          public RTCCaptureControllerInterface,
                          public std::enable_shared_from_this<CaptureController> {
 public:
  static std::shared_ptr<CaptureController> initWithCapturer(
      std::shared_ptr<QueloVideoCapturer> capturer, std::shared_ptr<RTCVideoSource> outputDelegate);
  CaptureController(std::shared_ptr<QueloVideoCapturer> capturer,
                    std::shared_ptr<RTCVideoSource> outputDelegate);

  // Builds the pipeline and starts the capturer.
  void startCapture() override;
  // Stops the capturer and takes the pipeline down.
  void stopCapture() override;
  const std::shared_ptr<QueloVideoCapturer>& capturer() const override { return capturer_; }
  std::shared_ptr<RTCVideoSource> outputDelegate() const override { return outputDelegate_.lock(); }

  void enableLog(bool enabled) { isEnableLog_ = enabled; }
  void setEnableBeauty(bool enabled);
  void setEnableVideoprocess(bool enabled);
  void setExtFactory(std::shared_ptr<RTCExtensionFactory> factory);
  // Taken into the pipeline at the next start.
  void setCustomProcessor(std::shared_ptr<RTCVideoBufferNode> processor);
  void setPreview(std::weak_ptr<RTCVideoBufferInput> preview);
  // Attached to the pipeline's last node at once while a pipeline exists; none detaches.
  void setRecorder(const std::shared_ptr<RTCVideoBufferInput>& recorder);

  std::shared_ptr<QRTCVideoBufferBeautyNode> beautyNode() const;
  std::shared_ptr<QRTCVideoBufferWatermarkNode> watermarkNode() const;
  // None before the first start and after a stop.
  std::shared_ptr<RTCVideoBufferPipeline> pipeline() const;

  void capturerDidChangeOutputFormat(int width, int height, int fps) override;
  void capturerDidUpdateRotation(uint64_t rotation) override { rotation_ = rotation; }
  void capturerDidCaptureVideoFrame(std::shared_ptr<RtcVideoFrame> frame) override;
  // The pipeline's final delivery to the video source.
  void inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                       RTCVideoBufferOutput* fromOutput) override;

  int outputWidth() const { return outputWidth_; }
  int outputHeight() const { return outputHeight_; }
  int fps() const { return fps_; }
  double frameInterval() const { return frameInterval_; }
  // The last buffer handed to the video source (after any scaling).
  std::shared_ptr<RtcPixelBuffer> lastDeliveredBuffer() const;

 private:
  void buildPipeline();
  // Builds the pipeline again when it runs, so that a node made or dropped since takes effect.
  void rebuildIfRunning();
  void setupBeautyNode();
  void setupWatermarkNode();
  bool passesRateLimit(const RtcMediaTime& time);
  std::shared_ptr<RtcPixelBuffer> fitToOutputSize(std::shared_ptr<RtcPixelBuffer> buffer);
  void logDelivery();

  std::shared_ptr<QueloVideoCapturer> capturer_;
  std::weak_ptr<RTCVideoSource> outputDelegate_;

  // Set-up state, changed on the facade's thread.
  mutable std::mutex setupMutex_;
  bool enableBeauty_ = false;
  bool enableVideoprocess_ = false;
  std::shared_ptr<RTCExtensionFactory> extFactory_;
  std::shared_ptr<RTCVideoBufferNode> customProcessor_;
  std::weak_ptr<RTCVideoBufferInput> preview_;
  std::weak_ptr<RTCVideoBufferInput> recorder_;
  std::shared_ptr<RTCVideoBufferPipeline> pipeline_;
  std::shared_ptr<RTCVideoBufferNode> pipelineExit_;
  std::shared_ptr<QRTCVideoBufferBeautyNode> beautyNode_;
  std::shared_ptr<QRTCVideoBufferWatermarkNode> watermarkNode_;

  // Delivery state, on the frame thread.
  std::atomic<bool> isEnableLog_{false};
  std::atomic<int> outputWidth_{0}, outputHeight_{0}, fps_{0};
  std::atomic<double> frameInterval_{0};
  std::atomic<uint64_t> rotation_{0};
  std::atomic<double> lastRecordTimeMs_{0};
  mutable std::mutex mutex_;
  int64_t frameCount_ = 0;
  bool firstFrameRecorded_ = false;
  std::optional<double> previousEnqueueSeconds_;
  std::shared_ptr<FrameScaler> scaler_;
  std::shared_ptr<RtcPixelBuffer> lastDelivered_;
};

}  // namespace capture
