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

std::shared_ptr<RTCExternalAudioRecordDevice> RTCAudioSession::createExternalRecord(
    std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) {
  auto delegate = externalAudioDelegate();
  return delegate ? delegate->createExternalRecord(std::move(client)) : nullptr;
}

std::shared_ptr<RTCExternalAudioPlayerDevice> RTCAudioSession::createExternalPlayer(
    std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) {
  auto delegate = externalAudioDelegate();
  return delegate ? delegate->createExternalPlayer(std::move(client)) : nullptr;
}

std::shared_ptr<RTCExternalAudioProcessDevice> RTCAudioSession::createExternalProcess() {
  auto delegate = externalAudioProcessDelegate();
  return delegate ? delegate->createExternalProcess() : nullptr;
}

bool RTCAudioSession::enableExternalAudio() const { return externalAudioDelegate() != nullptr; }

bool RTCAudioSession::enableExternalAudioProcess() const {
  return externalAudioProcessDelegate() != nullptr;
}

void RTCAudioSession::lockForConfiguration() { configurationLock_.lock(); }

void RTCAudioSession::unlockForConfiguration() { configurationLock_.unlock(); }

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       RTCAudioSessionError* error) {
  return setConfiguration(configuration, isActive(), error);
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       bool active, RTCAudioSessionError* error) {
  auto refuse = [error](const char* reason) {
    if (error) *error = {"The audio session configuration could not be applied.", reason};
    return false;
  };
  if (configuration.category.empty()) return refuse("no category given");
  if (configuration.mode.empty()) return refuse("no mode given");
  if (!(configuration.sampleRate > 0)) return refuse("the sample rate is not positive");
  if (configuration.inputNumberOfChannels < 1 || configuration.outputNumberOfChannels < 1) {
    return refuse("a channel count is below one");
  }
  bool activated = false;
  bool deactivated = false;
  {
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
    activated = active && !isActive_;
    deactivated = !active && isActive_;
    isActive_ = active;
  }
  for (const auto& d : liveDelegates()) {
    if (activated) d->audioSessionDidActivate(*this);
    if (deactivated) d->audioSessionDidDeactivate(*this);
  }
  return true;
}

RTCAudioSessionConfiguration RTCAudioSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

bool RTCAudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

std::string RTCAudioSession::category() const {
  std::lock_guard lock(mutex_);
  return configuration_.category;
}

uint64_t RTCAudioSession::categoryOptions() const {
  std::lock_guard lock(mutex_);
  return configuration_.categoryOptions;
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
  uint64_t previous = 0;
  {
    std::lock_guard lock(mutex_);
    previous = portOverride_;
    portOverride_ = portOverride;
  }
  if (previous == portOverride) return true;
  const auto previousRoute = routeFor(previous);
  for (const auto& d : liveDelegates()) {
    d->audioSessionDidChangeRoute(*this, kRTCAudioSessionRouteChangeReasonOverride, previousRoute);
  }
  return true;
}

uint64_t RTCAudioSession::portOverride() const {
  std::lock_guard lock(mutex_);
  return portOverride_;
}

RTCAudioSessionRouteDescription RTCAudioSession::routeFor(uint64_t portOverride) const {
  RTCAudioSessionRouteDescription route;
  route.inputs.push_back({kRTCAudioSessionPortBuiltInMic, "iPhone Microphone", std::nullopt});
  if (portOverride == kRTCAudioSessionPortOverrideSpeaker) {
    route.outputs.push_back({kRTCAudioSessionPortBuiltInSpeaker, "Speaker", std::nullopt});
  } else {
    route.outputs.push_back({kRTCAudioSessionPortBuiltInReceiver, "Receiver", std::nullopt});
  }
  return route;
}

RTCAudioSessionRouteDescription RTCAudioSession::currentRoute() const {
  return routeFor(portOverride());
}

void RTCAudioSession::resetAudioUnit() {
  {
    std::lock_guard lock(mutex_);
    ++audioUnitResets_;
  }
  for (const auto& d : liveDelegates()) d->audioSessionDidResetAudioUnit(*this);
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
