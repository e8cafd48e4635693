#include "platform/audio/rtc_audio_session.h"

#include <algorithm>

namespace {

std::mutex& webRTCConfigurationMutex() {
  static std::mutex mutex;
  return mutex;
}

RTCAudioSessionConfiguration& storedWebRTCConfiguration() {
  static RTCAudioSessionConfiguration configuration;
  return configuration;
}

}  // namespace

RTCAudioSessionConfiguration RTCAudioSessionConfiguration::webRTCConfiguration() {
  std::lock_guard lock(webRTCConfigurationMutex());
  return storedWebRTCConfiguration();
}

void RTCAudioSessionConfiguration::setWebRTCConfiguration(
    const RTCAudioSessionConfiguration& configuration) {
  std::lock_guard lock(webRTCConfigurationMutex());
  storedWebRTCConfiguration() = configuration;
}

RTCAudioSession& RTCAudioSession::sharedInstance() {
  static RTCAudioSession session;
  return session;
}

void RTCAudioSession::addDelegate(std::weak_ptr<RTCAudioSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [](const auto& d) { return d.expired(); });
  delegates_.push_back(std::move(delegate));
}

void RTCAudioSession::removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [&](const auto& d) {
    auto live = d.lock();
    return !live || live == delegate;
  });
}

std::vector<std::shared_ptr<RTCAudioSessionDelegate>> RTCAudioSession::liveDelegates() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<RTCAudioSessionDelegate>> live;
  for (const auto& d : delegates_) {
    if (auto delegate = d.lock()) live.push_back(std::move(delegate));
  }
  return live;
}

#define RTC_AUDIO_SESSION_PROPERTY(Type, getter, setter, member) \
  Type RTCAudioSession::getter() const {                         \
    std::lock_guard lock(mutex_);                                \
    return member;                                               \
  }                                                              \
  void RTCAudioSession::setter(Type value) {                     \
    std::lock_guard lock(mutex_);                                \
    member = value;                                              \
  }

RTC_AUDIO_SESSION_PROPERTY(bool, isAudioEnabled, setIsAudioEnabled, isAudioEnabled_)
RTC_AUDIO_SESSION_PROPERTY(int64_t, audioFrameType, setAudioFrameType, audioFrameType_)
RTC_AUDIO_SESSION_PROPERTY(bool, isAudioSpeakerMute, setIsAudioSpeakerMute, isAudioSpeakerMute_)
RTC_AUDIO_SESSION_PROPERTY(bool, disableAudioLocalCapture, setDisableAudioLocalCapture,
                           disableAudioLocalCapture_)
RTC_AUDIO_SESSION_PROPERTY(bool, isMicphoneMute, setIsMicphoneMute, isMicphoneMute_)
#undef RTC_AUDIO_SESSION_PROPERTY

std::shared_ptr<RTCAudioSessionExternalAudioDeleagte> RTCAudioSession::externalAudioDelegate()
    const {
  std::lock_guard lock(mutex_);
  return externalAudioDelegate_.lock();
}

void RTCAudioSession::setExternalAudioDelegate(
    std::weak_ptr<RTCAudioSessionExternalAudioDeleagte> delegate) {
  std::lock_guard lock(mutex_);
  externalAudioDelegate_ = std::move(delegate);
}

std::shared_ptr<RTCAudioSessionExternalAudioProcessDeleagte>
RTCAudioSession::externalAudioProcessDelegate() const {
  std::lock_guard lock(mutex_);
  return externalAudioProcessDelegate_.lock();
}

void RTCAudioSession::setExternalAudioProcessDelegate(
    std::weak_ptr<RTCAudioSessionExternalAudioProcessDeleagte> delegate) {
  std::lock_guard lock(mutex_);
  externalAudioProcessDelegate_ = std::move(delegate);
}

void RTCAudioSession::lockForConfiguration() { configurationLock_.lock(); }

void RTCAudioSession::unlockForConfiguration() { configurationLock_.unlock(); }

void RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = configuration;
}

RTCAudioSessionConfiguration RTCAudioSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

bool RTCAudioSession::setMode(const std::string& mode, std::string* error) {
  if (mode.empty()) {
    if (error) *error = "no audio session mode given";
    return false;
  }
  std::lock_guard lock(mutex_);
  configuration_.mode = mode;
  return true;
}

std::string RTCAudioSession::mode() const {
  std::lock_guard lock(mutex_);
  return configuration_.mode;
}

bool RTCAudioSession::overrideOutputAudioPort(uint64_t portOverride, std::string* error) {
  if (portOverride != kRTCAudioSessionPortOverrideNone &&
      portOverride != kRTCAudioSessionPortOverrideSpeaker) {
    if (error) *error = "unknown output port override";
    return false;
  }
  std::lock_guard lock(mutex_);
  portOverride_ = portOverride;
  return true;
}

uint64_t RTCAudioSession::portOverride() const {
  std::lock_guard lock(mutex_);
  return portOverride_;
}

std::string RTCAudioSession::currentOutputPortType() const {
  std::lock_guard lock(mutex_);
  return portOverride_ == kRTCAudioSessionPortOverrideSpeaker ? kRTCAudioSessionPortBuiltInSpeaker
                                                              : kRTCAudioSessionPortBuiltInReceiver;
}

void RTCAudioSession::resetAudioUnit() {
  std::lock_guard lock(mutex_);
  ++audioUnitResets_;
}

int64_t RTCAudioSession::audioUnitResetCount() const {
  std::lock_guard lock(mutex_);
  return audioUnitResets_;
}

void RTCAudioSession::notifyDidStartPlayOrRecord() {
  for (const auto& d : liveDelegates()) d->audioSessionDidStartPlayOrRecord(*this);
}

void RTCAudioSession::notifyDidStopPlayOrRecord() {
  for (const auto& d : liveDelegates()) d->audioSessionDidStopPlayOrRecord(*this);
}

void RTCAudioSession::notifyPlayPauseStart() {
  for (const auto& d : liveDelegates()) d->didAudioPlayPauseStart(*this);
}

void RTCAudioSession::notifyPlayPauseStop() {
  for (const auto& d : liveDelegates()) d->didAudioPlayPauseStop(*this);
}
