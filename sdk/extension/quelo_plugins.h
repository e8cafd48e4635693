#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/rtc_audio_types.h"
#include "platform/webrtc/rtc_video_capturer.h"
#include "sdk/extension/rtc_extension_factory.h"
#include "sdk/model/qrtc_plugin_config.h"
#include "sdk/model/qrtc_screen_share_params.h"
#include "sdk/model/rtc_parameter_settings.h"
#include "sdk/model/rtc_video_frame.h"

class RTCSettingContext;
struct QRTCVideoRecordParam;

// The optional components an application may link in. Each type name below names both the
// interface and the class that the application registers with RTCExtensionRegistry; without a
// registered class the feature is absent.
inline constexpr const char* kQueloRtcBeautyManager = "QueloRtcBeautyManager";
inline constexpr const char* kQueloRtcVideoProcessManager = "QueloRtcVideoProcessManager";
inline constexpr const char* kQueloRtcAudioProcessManager = "QueloRtcAudioProcessManager";
inline constexpr const char* kRTCScreenAppCapturer = "RTCScreenAppCapturer";
inline constexpr const char* kRTCScreenSystemHostCapturer = "RTCScreenSystemHostCapturer";

// A frame image with its presentation time, as the components receive and return frames.
struct RtcSampleBuffer {
  std::shared_ptr<RtcPixelBuffer> imageBuffer;
  RtcMediaTime presentationTime;
};

// ---- Beauty filter ----
class QueloRtcBeautyManager;

class QueloRtcBeautyProcessListener {
 public:
  virtual ~QueloRtcBeautyProcessListener() = default;
  // Every frame handed to the manager comes back here, filtered or unchanged.
  virtual void qrtcBeautyManager(QueloRtcBeautyManager& manager,
                                 std::shared_ptr<RtcSampleBuffer> processSampleBufferCompleted) = 0;
};

class QueloRtcBeautyManager : public virtual RTCExtension {
 public:
  virtual bool beautyEnabled() const = 0;
  virtual void setupWithConfig(const RtcBeautyConfig& config) = 0;
  virtual void setBeautyEnabled(bool enabled) = 0;
  virtual void setBeautyFeature(uint64_t feature, std::any value) = 0;
  virtual void setHumanSegEnabled(bool enabled, const QRTCEffectParams& effectParams) = 0;
  // Null when the frame could not be wrapped.
  virtual void processSampleBuffer(std::shared_ptr<RtcSampleBuffer> sampleBuffer) = 0;
  virtual void setProcessListener(std::weak_ptr<QueloRtcBeautyProcessListener> listener) = 0;
};

// ---- Watermark and stream mix ----
class QueloRtcVideoProcessManager;

class QueloRtcVideoProcessManagerListener {
 public:
  virtual ~QueloRtcVideoProcessManagerListener() = default;
  virtual void qrtcVideoProcessManager(
      QueloRtcVideoProcessManager& manager,
      std::shared_ptr<RtcSampleBuffer> processSampleBufferCompleted) = 0;
};

class QueloRtcVideoStreamMixBufferListener {
 public:
  virtual ~QueloRtcVideoStreamMixBufferListener() = default;
  virtual void qrtcVideoProcessManagerStreamMix(
      QueloRtcVideoProcessManager& manager,
      std::shared_ptr<RtcSampleBuffer> streamMixBufferCompleted) = 0;
};

class QueloRtcVideoProcessManager : public virtual RTCExtension {
 public:
  virtual void setupWithConfig(const QRTCVideoProcessConfig& config) = 0;
  virtual void processSampleBuffer(std::shared_ptr<RtcSampleBuffer> sampleBuffer) = 0;
  virtual void setProcessListener(std::weak_ptr<QueloRtcVideoProcessManagerListener> listener) = 0;
  virtual void enableWatermark(bool enabled, const QRTCWatermarkParams& watermarkParams) = 0;
  virtual bool watermarkEnabled() const = 0;
  // No parameters when mixing is switched off.
  virtual void enableVideoStreamMix(bool enabled,
                                    std::shared_ptr<const QRTCVideoRecordParam> videoParam) = 0;
  virtual void setStreamMixBufferListener(
      std::weak_ptr<QueloRtcVideoStreamMixBufferListener> listener) = 0;
  virtual void updateVideoFrame(std::shared_ptr<RtcVideoFrame> frame, uint64_t index) = 0;
  // One normalised rectangle per frame, in mix order.
  virtual void updateVideoFrames(const std::vector<std::shared_ptr<RtcVideoFrame>>& frames,
                                 const std::vector<RtcRect>& layouts) = 0;
};

// ---- Processing of captured audio ----

// The PCM records of the audio device, under the names the plug-in interface uses. A processor
// sets the output buffer's data either to the input's data or to a block from malloc, which the
// SDK frees after use.
using RtcAudioStreamFormat = AudioStreamBasicDescription;
using RtcAudioComponentDescription = AudioComponentDescription;
using RtcAudioBuffer = AudioBuffer;

// Defined by the component: its callbacks and its mixing parameters.
class QueloRtcAudioProcessDelegate {
 public:
  virtual ~QueloRtcAudioProcessDelegate() = default;
};
class QRTCAudioMixingParams {
 public:
  virtual ~QRTCAudioMixingParams() = default;
};

class QueloRtcAudioProcessManager : public virtual RTCExtension {
 public:
  virtual void setAudioProcessDelegate(std::weak_ptr<QueloRtcAudioProcessDelegate> delegate) = 0;
  virtual bool setupWithFormat(const RtcAudioStreamFormat* format,
                               RtcAudioComponentDescription audioComponentDescription) = 0;
  // Runs on the audio thread and must not block.
  virtual void processBuffer(const RtcAudioBuffer* buffer, RtcAudioBuffer* toBuffer) = 0;
  virtual void setVoiceChangeEnabled(bool enabled) = 0;
  virtual void setVoiceChangeType(int64_t type) = 0;
  virtual int startAudioMixing(std::shared_ptr<QRTCAudioMixingParams> params) = 0;
  virtual int pauseAudioMixing() = 0;
  virtual int resumeAudioMixing() = 0;
  virtual int stopAudioMixing() = 0;
};

// ---- Screen capture ----
class RTCScreenVideoCapturer;

// A capture error: its code and text.
struct RtcCaptureError {
  int64_t code = 0;
  std::string description;
};

class RTCScreenVideoCapturerDelegate {
 public:
  virtual ~RTCScreenVideoCapturerDelegate() = default;
  // No error when the capture started.
  virtual void rtcScreenVideoCapturerDidStartCompleted(RTCScreenVideoCapturer& capturer,
                                                       const RtcCaptureError* error) = 0;
  virtual void rtcScreenVideoCapturerDidStopped(RTCScreenVideoCapturer& capturer,
                                                const RtcCaptureError* error) = 0;
};

// Screen capturers: each component declares an interface under its own class name that derives
// from this one.
class RTCScreenVideoCapturer : public QueloVideoCapturer, public virtual RTCExtension {
 public:
  // 1 and 2 capture inside the application, 3 the whole system.
  virtual int64_t captureType() const = 0;
  // 0 idle; anything else capturing.
  virtual int32_t captureState() const = 0;
  virtual void enableLog(bool enabled) = 0;
  virtual void updateScreenShareParams(const QRTCScreenShareParams& params) = 0;
  virtual void setDelegate(std::weak_ptr<RTCScreenVideoCapturerDelegate> delegate) = 0;
  void startCapture() override = 0;
  void stopCapture() override = 0;
  // The system capturer's hand-over to the broadcast extension; other capturers ignore it.
  virtual void setupSystemScreenShareAppGroup(const std::string& appGroup, const std::string& appID,
                                              const std::string& token, const std::string& roomName,
                                              int64_t userId,
                                              const RtcParameterSettings& paramSettings,
                                              std::shared_ptr<RTCSettingContext> settings) {
    (void)appGroup, (void)appID, (void)token, (void)roomName, (void)userId, (void)paramSettings;
    (void)settings;
  }
};
