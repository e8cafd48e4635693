#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/model/rtc_video_base_params.h"
#include "sdk/model/rtc_video_encode_params.h"
#include "signal/rtc_signal_settings.h"

// The internal settings of one SDK instance: which media are published and received, capture and
// encode formats, screen-share format, the audio codec, the signalling mode and the report
// switches. The facade creates one, writes it whenever the application applies a setting and shares
// it with the session client, the signalling channel and the data-channel session, which read
// single values at the moment of use. There is no change notification.
//
// Values are stored by value: a setter keeps its own copy, a getter returns a copy, so neither the
// caller's later changes nor a reader's changes reach the context. Every access takes the object's
// lock, so the facade may write while other threads read.
class RTCSettingContext : public RtcSignalSettings {
 public:
  // Applies loadDefault().
  RTCSettingContext();

  RTCSettingContext(const RTCSettingContext&) = delete;
  RTCSettingContext& operator=(const RTCSettingContext&) = delete;

  // Sets the defaults. The capture and encode records are set only when not set yet;
  // enablePruneSignal, logQualityMonitor and logWeakNetQualityReport are left alone.
  void loadDefault();

  bool hasVideo() const;
  void setHasVideo(bool value);
  bool hasAudio() const;
  void setHasAudio(bool value);
  bool hasRemoteAudio() const;
  void setHasRemoteAudio(bool value);
  bool hasRemoteVideo() const;
  void setHasRemoteVideo(bool value);
  bool isAutoPublish() const;
  void setIsAutoPublish(bool value);
  bool isAutoSubscribe() const;
  void setIsAutoSubscribe(bool value);
  bool isVideoPullDemote() const;
  void setIsVideoPullDemote(bool value);
  bool enablePruneSignal() const;
  void setEnablePruneSignal(bool value);
  bool isOnlineMode() const;
  void setIsOnlineMode(bool value);
  bool logQualityMonitor() const;
  void setLogQualityMonitor(bool value);
  bool logWeakNetQualityReport() const;
  void setLogWeakNetQualityReport(bool value);

  // kbps; -1 means not set.
  int32_t videoMinBitrate() const;
  void setVideoMinBitrate(int32_t value);
  int32_t videoMaxBitrate() const;
  void setVideoMaxBitrate(int32_t value);

  bool usingFrontCamera() const;
  void setUsingFrontCamera(bool value);
  int64_t videoBgPushMode() const;
  void setVideoBgPushMode(int64_t value);

  // Zero values while no capture record is set.
  RtcVideoBaseParams videoCaptureParams() const;
  void setVideoCaptureParams(const RtcVideoBaseParams& value);
  // An application may leave the capture record unset; the defaults do not come back then.
  bool hasVideoCaptureParams() const;
  void clearVideoCaptureParams();
  RtcVideoEncodeParams videoEncodeParams() const;
  void setVideoEncodeParams(const RtcVideoEncodeParams& value);
  // Change the stored record in place, under the context's lock; nothing when none is set.
  void updateVideoCaptureParams(const std::function<void(RtcVideoBaseParams&)>& change);
  void updateVideoEncodeParams(const std::function<void(RtcVideoEncodeParams&)>& change);

  // 0 opus, 1 aac, 4 pcmu, 5 pcma, 6 g722.
  int64_t audioCodecType() const;
  void setAudioCodecType(int64_t value);

  std::string subscribeMode() const;
  void setSubscribeMode(std::string_view value);
  int64_t subscribeCount() const;
  void setSubscribeCount(int64_t value);

  // Width, the letter x, height, such as "720x1280".
  std::string screenShareVideoResolution() const;
  void setScreenShareVideoResolution(std::string_view value);
  int64_t screenShareVideoFps() const;
  void setScreenShareVideoFps(int64_t value);
  // kbps.
  int64_t screenShareBitrate() const;
  void setScreenShareBitrate(int64_t value);

  // Extra trusted certificate authorities of the signalling server (RtcSignalSettings); not
  // touched by loadDefault.
  std::string signalCaFile() const;
  void setSignalCaFile(std::string_view path);

  // Derived values.
  std::string audioCodecName() const;
  int32_t videoFps() const;
  int32_t videoResolutionWidth() const;
  int32_t videoResolutionHeight() const;
  int32_t screenShareVideoResolutionWidth() const;
  int32_t screenShareVideoResolutionHeight() const;

  // Component `index` (0 width, 1 height) of a resolution "<width>x<height>": the value of the
  // component's leading digits (0 when none, capped at the largest 32-bit value). An index outside
  // 0..1, or a text that is not two parts around one "x", yields 0.
  static int32_t videoResolutionComponentAtIndex(int32_t index, std::string_view resolution);
  // The codec's name; "opus" for a type outside the table.
  static std::string getAudioCodcName(int64_t audioCodecType);

  static std::string defaultSubscribeModeSetting();
  static int64_t defaultSubscribeCount();
  static std::string defaultScreenShareVideoResolutionSetting();
  static int64_t defaultScreenShareVideoFps();
  static int64_t defaultScreenShareVideoBitrate();
  static RtcVideoBaseParams initDefaultVideoCaptureParams();
  static RtcVideoEncodeParams initDefaultVideoEncodeParams();

 private:
  mutable std::mutex mutex_;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  bool hasRemoteAudio_ = false;
  bool hasRemoteVideo_ = false;
  bool isAutoPublish_ = false;
  bool isAutoSubscribe_ = false;
  bool isVideoPullDemote_ = false;
  bool enablePruneSignal_ = false;
  bool isOnlineMode_ = false;
  bool logQualityMonitor_ = false;
  bool logWeakNetQualityReport_ = false;
  int32_t videoMinBitrate_ = 0;
  int32_t videoMaxBitrate_ = 0;
  bool usingFrontCamera_ = false;
  int64_t videoBgPushMode_ = 0;
  std::optional<RtcVideoBaseParams> videoCaptureParams_;
  std::optional<RtcVideoEncodeParams> videoEncodeParams_;
  int64_t audioCodecType_ = 0;
  std::string subscribeMode_;
  int64_t subscribeCount_ = 0;
  std::string screenShareVideoResolution_;
  int64_t screenShareVideoFps_ = 0;
  int64_t screenShareBitrate_ = 0;
  std::string signalCaFile_;
};
