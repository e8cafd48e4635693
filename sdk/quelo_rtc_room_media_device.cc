/*
 * Stands between the shared audio session and the room facade. Configuration requests go out on a
 * queue of their own, under the session's configuration lock, while session events come in as
 * callbacks that are logged, passed to a delegate, or both. Delegates and camera objects are held
 * weakly; mutex_ guards them together with the notification handler, its observers and the current
 * output port. The event methods take a strong copy under the lock and call it after release, so a
 * delegate may call back into this class.
 */
#include "sdk/quelo_rtc_room_media_device.h"

#include "platform/log/log.h"

using platform::log::Level;
using platform::log::logf;

// Notification names to observe, not messages for display. The list is built on first use and
// lives until the program ends, so callers may keep references to it.
const std::vector<std::string>& QueloRtcRoomMediaDevice::audioDeviceErrorNames() {
  static const std::vector<std::string> names = {
      "QRTC_iOS_ADM_Property_EnableIO_Input_Error",
      "QRTC_iOS_ADM_Property_AllocateBuffer_Output_Error",
      "QRTC_iOS_ADM_Property_SetInputCallback_Global_Error",
      "QRTC_iOS_ADM_Property_StreamFormat_Output_Error",
      "QRTC_iOS_ADM_Property_EnableIO_Output_Error",
      "QRTC_iOS_ADM_Property_SetRenderCallback_Input_Error",
      "QRTC_iOS_ADM_Property_StreamFormat_Input_Error",
      "QRTC_iOS_ADM_AudioUnitInitialize_Error",
      "QRTC_iOS_ADM_BYPASS_Error",
  };
  return names;
}

const std::vector<std::string>& QueloRtcRoomMediaDevice::audioSessionConfigErrorNames() {
  static const std::vector<std::string> names = {
      "QRTC_iOS_Configuration_checkLock_Error",
      "QRTC_iOS_Configuration_category_Error",
      "QRTC_iOS_Configuration_mode_Error",
      "QRTC_iOS_Configuration_category_options_Error",
      "QRTC_iOS_Configuration_sample_rate_Error",
      "QRTC_iOS_Configuration_buffer_duration_Error",
      "QRTC_iOS_Configuration_setActive_Error",
      "QRTC_iOS_Configuration_preferred_input_number_Error",
      "QRTC_iOS_Configuration_preferred_output_number_Error",
  };
  return names;
}

// Deregisters the observers. Their callbacks hold the shared handler and not this object, so one
// already under way does not touch the device.
QueloRtcRoomMediaDevice::~QueloRtcRoomMediaDevice() {
  for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// One queue for all instances, because they all configure the same shared audio session. It is
// created on first use.
std::shared_ptr<platform::DispatchQueue> QueloRtcRoomMediaDevice::configurationQueue() {
  static const auto queue = platform::DispatchQueue::create("rtc.audiosession");
  return queue;
}

// Replaces the earlier handler and its observers, then registers the new one for the nine names in
// each list, 18 observers in all. The center is called without mutex_ held, so a callback that
// needs the mutex cannot block against this method.
void QueloRtcRoomMediaDevice::configAudioSessionNotificationWithHandler(
    NotificationHandler handler) {
  auto shared = std::make_shared<NotificationHandler>(std::move(handler));
  std::vector<platform::NotificationCenter::Token> previous;
  {
    std::lock_guard lock(mutex_);
    handler_ = shared;
    // Takes the old tokens and leaves observers_ empty, so the destructor does not remove them a
    // second time.
    previous.swap(observers_);
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  for (auto token : previous) center.removeObserver(token);
  std::vector<platform::NotificationCenter::Token> tokens;
  // The handler is shared with the observers, so a notification posted while the device goes
  // away still finds it alive.
  for (const auto* names : {&audioDeviceErrorNames(), &audioSessionConfigErrorNames()}) {
    for (const auto& name : *names) {
      tokens.push_back(
          center.addObserver(name, [shared](const platform::Notification& n) { (*shared)(n); }));
    }
  }
  std::lock_guard lock(mutex_);
  observers_ = std::move(tokens);
}

// Feeds a notification to the same handler directly. The copy lets the handler run unlocked, and
// even install a successor while it runs; before the first registration the call does nothing.
void QueloRtcRoomMediaDevice::audioSessionNotification(const platform::Notification& notification) {
  std::shared_ptr<NotificationHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) (*handler)(notification);
}

namespace {

// The shared WebRTC configuration as the facade wants it; later WebRTC configurations of the
// audio device apply the same.
RTCAudioSessionConfiguration configureWebRTCConfiguration(uint64_t portOverride, bool enableStereo,
                                                          bool mixWithOthers, double sampleRate) {
  // Starts from the present shared configuration, so fields not set below keep their values.
  auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  configuration.category = kRTCAudioSessionCategoryPlayAndRecord;
  // Stereo uses A2DP, the default mode and two channels; otherwise the hands-free Bluetooth option
  // goes with voice chat and one channel. The assignment drops earlier options, and the lines
  // below add to it: mono with mixing and speaker ends up with AllowBluetooth, MixWithOthers and
  // DefaultToSpeaker.
  configuration.categoryOptions = enableStereo ? kRTCAudioSessionCategoryOptionAllowBluetoothA2DP
                                               : kRTCAudioSessionCategoryOptionAllowBluetooth;
  configuration.mode = enableStereo ? kRTCAudioSessionModeDefault : kRTCAudioSessionModeVoiceChat;
  configuration.outputNumberOfChannels = enableStereo ? 2 : 1;
  // The facade's own rate, which it also writes into the shared configuration before it asks.
  configuration.sampleRate = sampleRate;
  if (mixWithOthers) configuration.categoryOptions |= kRTCAudioSessionCategoryOptionMixWithOthers;
  if (portOverride == kRTCAudioSessionPortOverrideSpeaker) {
    configuration.categoryOptions |= kRTCAudioSessionCategoryOptionDefaultToSpeaker;
  } else {
    configuration.categoryOptions &= ~kRTCAudioSessionCategoryOptionDefaultToSpeaker;
  }
  RTCAudioSessionConfiguration::setWebRTCConfiguration(configuration);
  return configuration;
}

}  // namespace

// Returns at once; the result comes through the completion. The task captures its arguments by
// value and not this object, so it can outlive the device.
void QueloRtcRoomMediaDevice::configAudioSessionWithOverride(uint64_t portOverride,
                                                             bool enableStereo, bool mixWithOthers,
                                                             double sampleRate,
                                                             ConfigurationCompletion completion) {
  configurationQueue()->async([portOverride, enableStereo, mixWithOthers, sampleRate,
                               completion = std::move(completion)] {
    auto& session = RTCAudioSession::sharedInstance();
    // RTCAudioSession accepts configuration changes only while this lock is held. Each path below
    // must reach the unlock at the end.
    session.lockForConfiguration();
    const auto configuration =
        configureWebRTCConfiguration(portOverride, enableStereo, mixWithOthers, sampleRate);
    RTCAudioSessionError error;
    // A session that is already active is only reconfigured; an inactive one is also activated by
    // the extra true.
    const bool applied = session.isActive() ? session.setConfiguration(configuration, &error)
                                            : session.setConfiguration(configuration, true, &error);
    if (!applied) {
      logf(platform::log::Level::Error, "[Audio] Error setting configuration: %s, %s",
           error.localizedDescription.c_str(), error.localizedFailureReason.c_str());
    }
    // Runs on the configuration queue with the session still locked, so the completion can make
    // further changes under the same lock. It gets null on success; otherwise the error is a local
    // variable and must not be kept after the call.
    if (completion) completion(session, applied ? nullptr : &error);
    session.unlockForConfiguration();
  });
}

// False until the first route change has been reported, since no port is known before then.
bool QueloRtcRoomMediaDevice::isSpeakerOn() const {
  return audioPortType() == std::optional<std::string>(kRTCAudioSessionPortBuiltInSpeaker);
}

std::optional<std::string> QueloRtcRoomMediaDevice::audioPortType() const {
  std::lock_guard lock(mutex_);
  return audioPortType_;
}

// Ports are joined without a separator, each in its own brackets. An empty list gives "[]", so a
// route that loses its last port still reads clearly in the log.
std::string QueloRtcRoomMediaDevice::audioSessionPortDescs(
    const std::vector<RTCAudioSessionPortDescription>& ports) {
  if (ports.empty()) return "[]";
  std::string text;
  for (const auto& port : ports) {
    text += platform::log::format("[type = %s, name = %s, source = %s]", port.portType.c_str(),
                                  port.portName.c_str(),
                                  port.selectedDataSourceName.value_or("(null)").c_str());
  }
  return text;
}

// Names only the sides that changed, and gives "{ }" when neither did. The comparison uses the
// printed text, so a difference in a field that is not printed does not count.
std::string QueloRtcRoomMediaDevice::audioSessionRouteDescFromRoute(
    const RTCAudioSessionRouteDescription& from, const RTCAudioSessionRouteDescription& to) {
  std::string text = "{ ";
  auto side = [&text](const char* name, const auto& before, const auto& after) {
    const auto previous = audioSessionPortDescs(before);
    const auto current = audioSessionPortDescs(after);
    if (previous != current) {
      text += platform::log::format("%s: %s => %s ", name, previous.c_str(), current.c_str());
    }
  };
  side("inputs", from.inputs, to.inputs);
  side("outputs", from.outputs, to.outputs);
  return text + "}";
}

// mixRemote matters only while enable is true: true with true exports the mix, true with false the
// recording alone, and false exports nothing.
void QueloRtcRoomMediaDevice::enableExportAudioRecord(bool enable, bool mixRemote) {
  const int64_t type = !enable     ? RTCAudioFrameTypeNone
                       : mixRemote ? RTCAudioFrameTypeRecordPlayoutMix
                                   : RTCAudioFrameTypeRecord;
  RTCAudioSession::sharedInstance().setAudioFrameType(type);
}

void QueloRtcRoomMediaDevice::setAudioSessionDelegate(
    std::weak_ptr<QueloRtcRoomApiAudioSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  apiAudioSessionDelegate_ = std::move(delegate);
}

void QueloRtcRoomMediaDevice::setAudioRecordDelegate(
    std::weak_ptr<QueloRtcApiAudioRecordDelegate> delegate) {
  std::lock_guard lock(mutex_);
  apiAudioRecordDelegate_ = std::move(delegate);
}

// Turns the weak pointer into a strong one, so the delegate cannot vanish during the call that
// follows. The result is null once its owner has let go, and the event is then dropped.
std::shared_ptr<QueloRtcRoomApiAudioSessionDelegate> QueloRtcRoomMediaDevice::sessionDelegate()
    const {
  std::lock_guard lock(mutex_);
  return apiAudioSessionDelegate_.lock();
}

std::shared_ptr<QueloRtcApiAudioRecordDelegate> QueloRtcRoomMediaDevice::recordDelegate() const {
  std::lock_guard lock(mutex_);
  return apiAudioRecordDelegate_.lock();
}

// The device does not own the camera objects; the getters return null after their owners release
// them.
std::shared_ptr<QueloCameraController> QueloRtcRoomMediaDevice::cameraController() const {
  std::lock_guard lock(mutex_);
  return cameraController_.lock();
}

void QueloRtcRoomMediaDevice::setCameraController(std::weak_ptr<QueloCameraController> controller) {
  std::lock_guard lock(mutex_);
  cameraController_ = std::move(controller);
}

std::shared_ptr<QueloVideoCapturer> QueloRtcRoomMediaDevice::cameraCapturer() const {
  std::lock_guard lock(mutex_);
  return cameraCapturer_.lock();
}

void QueloRtcRoomMediaDevice::setCameraCapturer(std::weak_ptr<QueloVideoCapturer> capturer) {
  std::lock_guard lock(mutex_);
  cameraCapturer_ = std::move(capturer);
}

// Passes recorded audio on synchronously, on the thread that delivered it, so a slow delegate
// holds that thread up. The overload below differs only in carrying a timestamp.
void QueloRtcRoomMediaDevice::audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData& data,
                                                       int32_t sampleRate, int32_t numOfChannels,
                                                       int32_t bitDepth, int32_t audioType) {
  if (auto d = recordDelegate()) {
    d->onAudioRecord(data, sampleRate, numOfChannels, bitDepth, uint32_t(audioType));
  }
}

void QueloRtcRoomMediaDevice::audioSessionGetAudioData(RTCAudioSession&, const RTCAudioData& data,
                                                       int32_t sampleRate, int32_t numOfChannels,
                                                       int32_t bitDepth, uint64_t timeStamp,
                                                       int32_t audioType) {
  if (auto d = recordDelegate()) {
    d->onAudioRecord(data, sampleRate, numOfChannels, bitDepth, timeStamp, uint32_t(audioType));
  }
}

void QueloRtcRoomMediaDevice::audioSessionDidDetectPlayoutGlitch(RTCAudioSession&, int64_t total) {
  logf(Level::Info, "RTC Audio session detected glitch, total: %lld", (long long)total);
}

// The delegate is told first and audio is enabled afterwards, so it can prepare before this method
// switches audio on. Stopping reverses the order: audio is already disabled when the delegate
// hears of it.
void QueloRtcRoomMediaDevice::audioSessionDidStartPlayOrRecord(RTCAudioSession& session) {
  if (auto d = sessionDelegate()) d->onAudioSessionDidStartPlayOrRecord();
  session.setIsAudioEnabled(true);
}

void QueloRtcRoomMediaDevice::audioSessionDidStopPlayOrRecord(RTCAudioSession& session) {
  session.setIsAudioEnabled(false);
  if (auto d = sessionDelegate()) d->onAudioSessionDidStopPlayOrRecord();
}

void QueloRtcRoomMediaDevice::audioSessionDidBeginInterruption(RTCAudioSession&) {
  logf(Level::Info, "RTC AudioSession begin to interruption @audioSessionDidBeginInterruption");
  if (auto d = sessionDelegate()) d->onAudioSessionDidBeginInterruption();
}

// The flag that comes with the event is not forwarded; the delegate learns only that the
// interruption has ended.
void QueloRtcRoomMediaDevice::audioSessionDidEndInterruption(RTCAudioSession&, bool) {
  logf(Level::Info, "RTC AudioSession end to interruption @audioSessionDidBeginInterruption");
  if (auto d = sessionDelegate()) d->onAudioSessionDidEndInterruption();
}

void QueloRtcRoomMediaDevice::audioSessionDidChangeRoute(
    RTCAudioSession& session, uint64_t reason,
    const RTCAudioSessionRouteDescription& previousRoute) {
  // Read before mutex_ is taken, so the session is not called with the lock held.
  const auto current = session.currentRoute();
  {
    std::lock_guard lock(mutex_);
    // Only the first output counts as the current port, and a route without outputs clears it.
    // This is stored before the delegate is called, so isSpeakerOn already answers for the new
    // route inside that callback.
    audioPortType_ = current.outputs.empty()
                         ? std::nullopt
                         : std::optional<std::string>(current.outputs.front().portType);
  }
  std::string extra;
  // Category, options and mode are logged only when the category changed; for other reasons this
  // part stays empty.
  if (reason == kRTCAudioSessionRouteChangeReasonCategoryChange) {
    extra = platform::log::format(
        "CategoryChange to %s, options: %llu, mode: %s", session.category().c_str(),
        (unsigned long long)session.categoryOptions(), session.mode().c_str());
  }
  logf(Level::Info, "[Audio] AVAudioSession: %p routeChanged: %s, reason: %llu %s",
       static_cast<void*>(&session), audioSessionRouteDescFromRoute(previousRoute, current).c_str(),
       (unsigned long long)reason, extra.c_str());
  if (auto d = sessionDelegate()) d->onAudioSessionDidChangeRouteWithReason(reason, previousRoute);
}

void QueloRtcRoomMediaDevice::audioSessionMediaServerTerminated(RTCAudioSession&) {
  logf(Level::Info, "RTC AudioSession media server terminated @audioSessionMediaServerTerminated");
  if (auto d = sessionDelegate()) d->onAudioSessionMediaServerTerminated();
}

// Passes the event on without configuring the session again here; a response is left to the
// delegate.
void QueloRtcRoomMediaDevice::audioSessionMediaServerReset(RTCAudioSession&) {
  logf(Level::Info, "RTC AudioSession media server reset @audioSessionMediaServerTerminated");
  if (auto d = sessionDelegate()) d->onAudioSessionMediaServerReset();
}

void QueloRtcRoomMediaDevice::audioSessionDidChangeOutputVolume(RTCAudioSession&, float volume) {
  if (auto d = sessionDelegate()) d->onAudioSessiondidChangeOutputVolume(volume);
}

// Activation and deactivation are only logged; the delegate is not told.
void QueloRtcRoomMediaDevice::audioSessionDidActivate(RTCAudioSession&) {
  logf(Level::Info, "RTC Audio session is activated by !!");
}

void QueloRtcRoomMediaDevice::audioSessionDidDeactivate(RTCAudioSession&) {
  logf(Level::Info, "RTC Audio session is deactivated!!");
}
