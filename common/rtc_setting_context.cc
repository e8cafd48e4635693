/*
 * Keeps one set of settings behind a single mutex. The constructor runs loadDefault, which may run
 * again later to reset most values, and the accessors then read or replace one setting per call.
 * Derived getters, such as those that take a width out of a resolution text, go through a locking
 * getter and compute on the returned copy after the lock is released. That order matters because
 * the mutex is not recursive: code that holds it may call only the static helpers.
 */
#include "common/rtc_setting_context.h"

#include <array>
#include <limits>
#include <vector>

#include "common/leading_digits.h"

namespace {

// Subscribe-mode names; the default is the first.
constexpr std::array<std::string_view, 3> kSubscribeModeNames = {"manual", "auto", "meeting"};

// The size and frame rate go into both default records, so capture and encoding start with the
// same format. The bitrate goes into the encode record only.
constexpr int32_t kDefaultVideoFps = 24;
constexpr int32_t kDefaultVideoWidth = 720;
constexpr int32_t kDefaultVideoHeight = 1280;
constexpr int32_t kDefaultVideoBitrate = 800;

// Cuts at each lowercase x and keeps empty parts: "720x1280" gives two parts, "720" one and
// "1x2x3" three. The views point into the storage behind `text`, which must outlive them.
std::vector<std::string_view> splitAtX(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('x', start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

RTCSettingContext::RTCSettingContext() { loadDefault(); }

void RTCSettingContext::loadDefault() {
  std::lock_guard lock(mutex_);
  usingFrontCamera_ = true;
  videoBgPushMode_ = 0;
  hasVideo_ = hasAudio_ = hasRemoteAudio_ = hasRemoteVideo_ = true;
  isAutoPublish_ = isAutoSubscribe_ = true;
  videoMinBitrate_ = videoMaxBitrate_ = -1;
  isVideoPullDemote_ = false;
  // A record that is present survives a repeated call, so a format set earlier is not overwritten.
  // One removed by clearVideoCaptureParams is absent and gets the defaults again at the next call.
  if (!videoCaptureParams_) videoCaptureParams_ = initDefaultVideoCaptureParams();
  if (!videoEncodeParams_) videoEncodeParams_ = initDefaultVideoEncodeParams();
  audioCodecType_ = 0;
  subscribeMode_ = defaultSubscribeModeSetting();
  subscribeCount_ = defaultSubscribeCount();
  screenShareBitrate_ = defaultScreenShareVideoBitrate();
  screenShareVideoFps_ = defaultScreenShareVideoFps();
  screenShareVideoResolution_ = defaultScreenShareVideoResolutionSetting();
  isOnlineMode_ = true;
}

// Defines a getter and a setter for the field named after the getter plus an underscore. The lock
// covers one access only, so two settings read one after the other may straddle another thread's
// write.
#define RTC_SETTING(Type, getter, Setter)           \
  Type RTCSettingContext::getter() const {          \
    std::lock_guard lock(mutex_);                   \
    return getter##_;                               \
  }                                                 \
  void RTCSettingContext::set##Setter(Type value) { \
    std::lock_guard lock(mutex_);                   \
    getter##_ = value;                              \
  }

RTC_SETTING(bool, hasVideo, HasVideo)
RTC_SETTING(bool, hasAudio, HasAudio)
RTC_SETTING(bool, hasRemoteAudio, HasRemoteAudio)
RTC_SETTING(bool, hasRemoteVideo, HasRemoteVideo)
RTC_SETTING(bool, isAutoPublish, IsAutoPublish)
RTC_SETTING(bool, isAutoSubscribe, IsAutoSubscribe)
RTC_SETTING(bool, isVideoPullDemote, IsVideoPullDemote)
RTC_SETTING(bool, enablePruneSignal, EnablePruneSignal)
RTC_SETTING(bool, isOnlineMode, IsOnlineMode)
RTC_SETTING(bool, logQualityMonitor, LogQualityMonitor)
RTC_SETTING(bool, logWeakNetQualityReport, LogWeakNetQualityReport)
RTC_SETTING(int32_t, videoMinBitrate, VideoMinBitrate)
RTC_SETTING(int32_t, videoMaxBitrate, VideoMaxBitrate)
RTC_SETTING(bool, usingFrontCamera, UsingFrontCamera)
RTC_SETTING(int64_t, videoBgPushMode, VideoBgPushMode)
RTC_SETTING(int64_t, audioCodecType, AudioCodecType)
RTC_SETTING(int64_t, subscribeCount, SubscribeCount)
RTC_SETTING(int64_t, screenShareVideoFps, ScreenShareVideoFps)
RTC_SETTING(int64_t, screenShareBitrate, ScreenShareBitrate)

#undef RTC_SETTING

RtcVideoBaseParams RTCSettingContext::videoCaptureParams() const {
  std::lock_guard lock(mutex_);
  return videoCaptureParams_.value_or(RtcVideoBaseParams());
}

void RTCSettingContext::setVideoCaptureParams(const RtcVideoBaseParams& value) {
  std::lock_guard lock(mutex_);
  videoCaptureParams_ = value;
}

bool RTCSettingContext::hasVideoCaptureParams() const {
  std::lock_guard lock(mutex_);
  return videoCaptureParams_.has_value();
}

void RTCSettingContext::clearVideoCaptureParams() {
  std::lock_guard lock(mutex_);
  videoCaptureParams_.reset();
}

void RTCSettingContext::updateVideoCaptureParams(
    const std::function<void(RtcVideoBaseParams&)>& change) {
  // The callback runs with the lock held, so its read and write form one step for other threads.
  // It must not call a getter or setter of this object, which would lock the same mutex again.
  std::lock_guard lock(mutex_);
  if (videoCaptureParams_) change(*videoCaptureParams_);
}

void RTCSettingContext::updateVideoEncodeParams(
    const std::function<void(RtcVideoEncodeParams&)>& change) {
  std::lock_guard lock(mutex_);
  if (videoEncodeParams_) change(*videoEncodeParams_);
}

RtcVideoEncodeParams RTCSettingContext::videoEncodeParams() const {
  std::lock_guard lock(mutex_);
  return videoEncodeParams_.value_or(RtcVideoEncodeParams());
}

void RTCSettingContext::setVideoEncodeParams(const RtcVideoEncodeParams& value) {
  std::lock_guard lock(mutex_);
  videoEncodeParams_ = value;
}

std::string RTCSettingContext::subscribeMode() const {
  std::lock_guard lock(mutex_);
  return subscribeMode_;
}

void RTCSettingContext::setSubscribeMode(std::string_view value) {
  std::lock_guard lock(mutex_);
  subscribeMode_ = value;
}

std::string RTCSettingContext::screenShareVideoResolution() const {
  std::lock_guard lock(mutex_);
  return screenShareVideoResolution_;
}

void RTCSettingContext::setScreenShareVideoResolution(std::string_view value) {
  std::lock_guard lock(mutex_);
  screenShareVideoResolution_ = value;
}

std::string RTCSettingContext::signalCaFile() const {
  std::lock_guard lock(mutex_);
  return signalCaFile_;
}

void RTCSettingContext::setSignalCaFile(std::string_view path) {
  std::lock_guard lock(mutex_);
  signalCaFile_ = path;
}

std::string RTCSettingContext::audioCodecName() const { return getAudioCodcName(audioCodecType()); }

// This and the next two getters each copy the record anew. Where width and height must belong
// together, call videoCaptureParams once and read both from that copy.
int32_t RTCSettingContext::videoFps() const { return videoCaptureParams().videoFps; }

int32_t RTCSettingContext::videoResolutionWidth() const { return videoCaptureParams().videoWidth; }

int32_t RTCSettingContext::videoResolutionHeight() const {
  return videoCaptureParams().videoHeight;
}

int32_t RTCSettingContext::screenShareVideoResolutionWidth() const {
  // The temporary string from the getter lives until the call has returned, so the view passed
  // along stays valid.
  return videoResolutionComponentAtIndex(0, screenShareVideoResolution());
}

int32_t RTCSettingContext::screenShareVideoResolutionHeight() const {
  return videoResolutionComponentAtIndex(1, screenShareVideoResolution());
}

int32_t RTCSettingContext::videoResolutionComponentAtIndex(int32_t index,
                                                           std::string_view resolution) {
  // The cast turns a negative index into a large unsigned number, so one comparison rejects both
  // -1 and 2.
  if (static_cast<uint32_t>(index) > 1) return 0;
  const std::vector<std::string_view> parts = splitAtX(resolution);
  if (parts.size() != 2) return 0;
  // For "720x1280", index 1 selects "1280" and gives 1280. Text after the digits is ignored:
  // "720px1280" splits into "720p" and "1280", and index 0 still gives 720.
  return static_cast<int32_t>(
      platform::leadingDigitsValue(parts[index], std::numeric_limits<int32_t>::max()));
}

std::string RTCSettingContext::getAudioCodcName(int64_t audioCodecType) {
  switch (audioCodecType) {
    case 1:
      return "aac";
    case 4:
      return "pcmu";
    case 5:
      return "pcma";
    case 6:
      return "g722";
    // Type 0 has no case of its own and gets its name here, together with unlisted values such as
    // 2.
    default:
      return "opus";
  }
}

std::string RTCSettingContext::defaultSubscribeModeSetting() {
  return std::string(kSubscribeModeNames[0]);
}

int64_t RTCSettingContext::defaultSubscribeCount() { return 3; }

// The text must keep the form that videoResolutionComponentAtIndex parses; otherwise the derived
// width and height would both become 0.
std::string RTCSettingContext::defaultScreenShareVideoResolutionSetting() { return "720x1280"; }

int64_t RTCSettingContext::defaultScreenShareVideoFps() { return 15; }

int64_t RTCSettingContext::defaultScreenShareVideoBitrate() { return 2500; }

RtcVideoBaseParams RTCSettingContext::initDefaultVideoCaptureParams() {
  RtcVideoBaseParams params;
  params.videoFps = kDefaultVideoFps;
  params.videoWidth = kDefaultVideoWidth;
  params.videoHeight = kDefaultVideoHeight;
  return params;
}

RtcVideoEncodeParams RTCSettingContext::initDefaultVideoEncodeParams() {
  RtcVideoEncodeParams params;
  params.videoFps = kDefaultVideoFps;
  params.videoWidth = kDefaultVideoWidth;
  params.videoHeight = kDefaultVideoHeight;
  params.videoCodecType = 0;
  params.videoBitrate = kDefaultVideoBitrate;
  return params;
}
