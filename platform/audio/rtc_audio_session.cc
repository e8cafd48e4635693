/*
 * Keeps the process-wide audio session's state and tells its delegates when that state changes.
 * State sits under mutex_ or in atomics, and events go out through liveDelegates after the mutex
 * is released, so a delegate may call back into the session. Activation runs from
 * configureWebRTCSession through setConfiguration to applyActivation, and unconfigureWebRTCSession
 * ends it; both need the calling thread to hold lockForConfiguration. A living external audio
 * delegate short-circuits these calls and leaves the stored state alone.
 */
#include "platform/audio/rtc_audio_session.h"

#include <algorithm>

#include "platform/log/log.h"

namespace {

using platform::log::Level;
using platform::log::logf;

std::mutex& webRTCConfigurationMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference may be used only while webRTCConfigurationMutex is held; the two static accessors
// below copy in or out under it.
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
  // Never destroyed: an audio device released on an engine thread while the process exits still
  // unregisters from the session after function statics have gone.
  static RTCAudioSession* const session = new RTCAudioSession();
  return *session;
}

void RTCAudioSession::addDelegate(std::weak_ptr<RTCAudioSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [](const auto& d) { return d.expired(); });
  // A delegate registered again (the device re-registers on every start) still hears each
  // event once.
  const auto live = delegate.lock();
  const bool known = std::any_of(delegates_.begin(), delegates_.end(),
                                 [&](const auto& d) { return d.lock() == live; });
  if (!known) delegates_.push_back(std::move(delegate));
}

// Entries whose delegate has died are swept out in the same pass, so a null argument removes just
// those.
void RTCAudioSession::removeDelegate(const std::shared_ptr<RTCAudioSessionDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  std::erase_if(delegates_, [&](const auto& d) {
    auto live = d.lock();
    return !live || live == delegate;
  });
}

// Turns the weak list into strong references under the lock. The events are then raised from this
// snapshot without the lock, so delegates may add or remove themselves meanwhile; one removed
// during the walk stays alive and still hears the current event.
std::vector<std::shared_ptr<RTCAudioSessionDelegate>> RTCAudioSession::liveDelegates() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<RTCAudioSessionDelegate>> live;
  for (const auto& d : delegates_) {
    if (auto delegate = d.lock()) live.push_back(std::move(delegate));
  }
  return live;
}

// The getter returns a copy and the setter replaces the member, both under mutex_. No delegate is
// told of such a change.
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
RTC_AUDIO_SESSION_PROPERTY(bool, isInputAvailable, setIsInputAvailable, isInputAvailable_)
#undef RTC_AUDIO_SESSION_PROPERTY

// Read on every audio callback, so lock-free.
#define RTC_AUDIO_SESSION_ATOMIC_PROPERTY(Type, getter, setter, member) \
  Type RTCAudioSession::getter() const { return member.load(); }        \
  void RTCAudioSession::setter(Type value) { member.store(value); }

RTC_AUDIO_SESSION_ATOMIC_PROPERTY(int64_t, audioFrameType, setAudioFrameType, audioFrameType_)
RTC_AUDIO_SESSION_ATOMIC_PROPERTY(bool, isAudioSpeakerMute, setIsAudioSpeakerMute,
                                  isAudioSpeakerMute_)
RTC_AUDIO_SESSION_ATOMIC_PROPERTY(bool, disableAudioLocalCapture, setDisableAudioLocalCapture,
                                  disableAudioLocalCapture_)
RTC_AUDIO_SESSION_ATOMIC_PROPERTY(bool, isMicphoneMute, setIsMicphoneMute, isMicphoneMute_)
#undef RTC_AUDIO_SESSION_ATOMIC_PROPERTY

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

// The local strong reference keeps the delegate alive through the call, which runs after mutex_
// has been released.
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

// No separate flag exists: external audio is on exactly while the weakly held delegate lives, so
// destroying the delegate switches it off without a call to the setter.
bool RTCAudioSession::enableExternalAudio() const { return externalAudioDelegate() != nullptr; }

bool RTCAudioSession::enableExternalAudioProcess() const {
  return externalAudioProcessDelegate() != nullptr;
}

// The lock is recursive, and the depth, itself guarded by that lock, counts nested calls. The
// owner is stored at depth 1 and cleared when the depth is back at 0, so two locks need two
// unlocks.
void RTCAudioSession::lockForConfiguration() {
  configurationLock_.lock();
  if (++configurationDepth_ == 1) configurationOwner_.store(std::this_thread::get_id());
}

void RTCAudioSession::unlockForConfiguration() {
  // Unlocking a recursive_mutex that the thread does not own is undefined behaviour, so an
  // unmatched call ends here.
  if (!isLockedForConfiguration()) return;
  // The owner is cleared before the mutex is released; afterwards the store could overwrite the id
  // of the next thread to lock.
  if (--configurationDepth_ == 0) configurationOwner_.store(std::thread::id());
  configurationLock_.unlock();
}

// Needs no lock: only the calling thread itself ever stores its own id, so a match cannot come
// from another thread's concurrent change.
bool RTCAudioSession::isLockedForConfiguration() const {
  return configurationOwner_.load() == std::this_thread::get_id();
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       RTCAudioSessionError* error) {
  // The first false is a filler: with shouldSetActive false, the value of active is not looked at.
  return setConfiguration(configuration, false, false, error);
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       bool active, RTCAudioSessionError* error) {
  return setConfiguration(configuration, active, true, error);
}

bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       bool active, bool shouldSetActive,
                                       RTCAudioSessionError* error) {
  if (enableExternalAudio()) return true;
  auto refuse = [error](const char* reason) {
    if (error) *error = {"The audio session configuration could not be applied.", reason};
    return false;
  };
  if (configuration.category.empty()) return refuse("no category given");
  if (configuration.mode.empty()) return refuse("no mode given");
  // Written as a negated comparison so that NaN is refused along with zero and negative rates.
  if (!(configuration.sampleRate > 0)) return refuse("the sample rate is not positive");
  if (configuration.inputNumberOfChannels < 1 || configuration.outputNumberOfChannels < 1) {
    return refuse("a channel count is below one");
  }
  {
    // All checks come before this point, so a refused configuration leaves the stored one whole.
    // The scope ends before applyActivation, which takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
  }
  if (shouldSetActive) applyActivation(active);
  return true;
}

// Delegates hear only real transitions: activating an already active session returns without an
// event. The comparison and the write share one lock, so of two concurrent identical requests only
// one reports the change.
void RTCAudioSession::applyActivation(bool active) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = active != isActive_;
    isActive_ = active;
  }
  if (!changed) return;
  for (const auto& d : liveDelegates()) {
    if (active) {
      d->audioSessionDidActivate(*this);
    } else {
      d->audioSessionDidDeactivate(*this);
    }
  }
}

// The result is inverted for use as a guard: true means the caller must stop, with the reason
// already in error.
bool RTCAudioSession::refuseWithoutConfigurationLock(RTCAudioSessionError* error) const {
  if (isLockedForConfiguration()) return false;
  if (error) {
    *error = {"The audio session is not locked for configuration.",
              "lockForConfiguration must be called first"};
  }
  return true;
}

bool RTCAudioSession::configureWebRTCSession(RTCAudioSessionError* error) {
  if (enableExternalAudio()) return true;
  if (error) *error = {};
  if (refuseWithoutConfigurationLock(error)) return false;
  logf(Level::Info, "Configuring audio session for WebRTC.");
  // One copy serves both the applied configuration and the remembered record format, so a
  // concurrent setWebRTCConfiguration cannot make the two differ.
  const auto webRTC = RTCAudioSessionConfiguration::webRTCConfiguration();
  RTCAudioSessionError failure;
  if (!setConfiguration(webRTC, true, &failure)) {
    logf(Level::Error, "Failed to set WebRTC audio configuration: %s",
         failure.localizedDescription.c_str());
    if (error) *error = failure;
  }
  // This point is also reached after a refused configuration, so negative values are raised to 0
  // before the unsigned conversion. A rate of 48000.0 with 1 input channel is stored as 48000 and
  // 1.
  recordSample_.store(uint32_t(std::max(0.0, webRTC.sampleRate)));
  recordChannel_.store(uint32_t(std::max<int64_t>(0, webRTC.inputNumberOfChannels)));
  if (!isInputAvailable()) {
    logf(Level::Error, "No audio input path is available!");
    // Undoes the activation made above, so delegates of a previously inactive session hear an
    // activation followed by a deactivation. The configuration and the record format stay stored.
    unconfigureWebRTCSession(nullptr);
    if (error) *error = {"No input path.", ""};
    return false;
  }
  // A differing hardware rate is only logged and does not fail the call.
  if (sampleRate() != webRTC.sampleRate) {
    logf(Level::Warning, "Current sample rate (%.2f) is not the preferred rate (%.2f)",
         sampleRate(), webRTC.sampleRate);
  }
  return true;
}

// Only the activation is withdrawn; the configuration is kept. On an inactive session this still
// returns true, without an event.
bool RTCAudioSession::unconfigureWebRTCSession(RTCAudioSessionError* error) {
  if (enableExternalAudio()) return true;
  if (error) *error = {};
  if (refuseWithoutConfigurationLock(error)) return false;
  logf(Level::Info, "Unconfiguring audio session for WebRTC.");
  applyActivation(false);
  return true;
}

double RTCAudioSession::sampleRate() const {
  std::lock_guard lock(mutex_);
  return hardwareSampleRate_ > 0 ? hardwareSampleRate_ : configuration_.sampleRate;
}

void RTCAudioSession::setHardwareSampleRate(double rate) {
  // The reported rate is compared before and after, not the stored override. With 48000 configured
  // and no override, setting 48000 raises no event, setting 44100 raises one, and going back to 0
  // raises another. sampleRate takes mutex_ itself, so it is called outside the locked scope.
  const double before = sampleRate();
  {
    std::lock_guard lock(mutex_);
    hardwareSampleRate_ = std::max(0.0, rate);
  }
  if (sampleRate() == before) return;
  const auto route = currentRoute();
  for (const auto& d : liveDelegates()) {
    d->audioSessionDidChangeRoute(*this, kRTCAudioSessionRouteChangeReasonNewDeviceAvailable,
                                  route);
  }
}

int64_t RTCAudioSession::outputNumberOfChannels() const {
  std::lock_guard lock(mutex_);
  return configuration_.outputNumberOfChannels;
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

// Changes the mode inside the stored configuration, so the next successful setConfiguration that
// stores a configuration replaces it.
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
  // portOverride_ already holds the new value, so the route delegates receive as the previous one
  // is rebuilt from the saved override. Going from none to the speaker passes them the receiver
  // route.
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

// Builds the route from its argument alone, without session state or a lock, which lets it
// describe a past route as well as the current one.
RTCAudioSessionRouteDescription RTCAudioSession::routeFor(uint64_t portOverride) const {
  RTCAudioSessionRouteDescription route;
  route.inputs.push_back({kRTCAudioSessionPortBuiltInMic, "Microphone", std::nullopt});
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

bool RTCAudioSession::resetAudioUnit() {
  {
    std::lock_guard lock(mutex_);
    // Counted before the delegates are called, so one that reads audioUnitResetCount in its
    // callback finds this reset included.
    ++audioUnitResets_;
  }
  for (const auto& d : liveDelegates()) d->audioSessionDidResetAudioUnit(*this);
  return true;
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

// Beginning and ending a session change no state and leave the error argument untouched.
bool RTCAudioSession::beginWebRTCSession(RTCAudioSessionError*) { return true; }

bool RTCAudioSession::endWebRTCSession(RTCAudioSessionError*) { return true; }

bool RTCAudioSession::isInterrupted() const { return false; }

bool RTCAudioSession::canPlayOrRecord() const { return !isInterrupted(); }

// Reads from a copy that configuration() takes under mutex_, so no lock is needed here.
double RTCAudioSession::IOBufferDuration() const { return configuration().ioBufferDuration; }

void RTCAudioSession::notifyDidDetectPlayoutGlitch(int64_t totalNumberOfGlitches) {
  for (const auto& d : liveDelegates()) {
    d->audioSessionDidDetectPlayoutGlitch(*this, totalNumberOfGlitches);
  }
}
