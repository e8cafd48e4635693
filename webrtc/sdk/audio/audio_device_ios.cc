/*
 * Runs playout and recording through one shared audio unit. The first direction to be initialized
 * builds the unit and the last to stop tears it down; the unit's callbacks move samples between it
 * and the fine audio buffer. Session events and callback findings are posted to the device thread,
 * which owns the unit, while the callbacks share atomics with it. When local capture is turned
 * off, the unit is rebuilt for playout and a timed feed delivers silence in place of the
 * microphone. A separate queue watches for pauses in playout.
 */
#include "webrtc/sdk/audio/audio_device_ios.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/webrtc/field_trial.h"
#include "webrtc/sdk/audio/external_voice_processing_audio_unit.h"
#include "webrtc/sdk/audio/voice_processing_audio_unit.h"
#include "webrtc/system_wrappers/metrics.h"

namespace webrtc {

using platform::log::Level;
using platform::log::logf;

namespace {

// A fixed figure, not a measurement: it is handed to the fine audio buffer in both directions and
// reported by PlayoutDelay.
constexpr int kDelayEstimateMs = 30;
constexpr bool isRecordTap(int64_t type) {
  return type == RTCAudioFrameTypeRecord || type == RTCAudioFrameTypeRecordAndPlayout ||
         type == RTCAudioFrameTypeRecordPlayoutMix;
}
constexpr bool isPlayoutTap(int64_t type) {
  return type == RTCAudioFrameTypePlayout || type == RTCAudioFrameTypeRecordAndPlayout ||
         type == RTCAudioFrameTypeRecordPlayoutMix;
}

void zero(AudioBuffer& buffer) {
  if (buffer.data) std::memset(buffer.data, 0, buffer.dataByteSize);
}

}  // namespace

// ---- Session adapter ----

void RTCNativeAudioSessionDelegateAdapter::detach() {
  // forward holds the same mutex during its call, so detach waits for a running callback, and
  // later events find no observer. The destructor relies on this before the members go.
  std::lock_guard lock(mutex_);
  observer_ = nullptr;
}

template <typename Call>
void RTCNativeAudioSessionDelegateAdapter::forward(Call call) {
  // The observer runs under the lock. AudioDeviceIOS keeps these calls short by posting the work
  // to its own thread; a call that led back into detach on this thread would block on the mutex.
  std::lock_guard lock(mutex_);
  if (observer_) call(*observer_);
}

void RTCNativeAudioSessionDelegateAdapter::audioSessionDidResetAudioUnit(RTCAudioSession&) {
  forward([](AudioSessionObserver& o) { o.OnResetAudioDevice(); });
}
void RTCNativeAudioSessionDelegateAdapter::audioSessionDidBeginInterruption(RTCAudioSession&) {
  forward([](AudioSessionObserver& o) { o.OnInterruptionBegin(); });
}
void RTCNativeAudioSessionDelegateAdapter::audioSessionDidEndInterruption(RTCAudioSession&, bool) {
  forward([](AudioSessionObserver& o) { o.OnInterruptionEnd(); });
}
void RTCNativeAudioSessionDelegateAdapter::audioSessionDidChangeRoute(
    RTCAudioSession&, uint64_t, const RTCAudioSessionRouteDescription&) {
  forward([](AudioSessionObserver& o) { o.OnValidRouteChange(); });
}
void RTCNativeAudioSessionDelegateAdapter::audioSessionDidChangeOutputVolume(RTCAudioSession&,
                                                                             float) {
  forward([](AudioSessionObserver& o) { o.OnChangedOutputVolume(); });
}

// ---- Construction ----

AudioDeviceIOS::AudioDeviceIOS(bool bypassVoiceProcessing,
                               std::shared_ptr<platform::DispatchQueue> thread)
    : bypass_voice_processing_(bypassVoiceProcessing),
      thread_(std::move(thread)),
      start_time_ms_(NowMs()),
      pauseMonitorQueue_(platform::DispatchQueue::create("audioPauseMonitorQueue")),
      unitStartQueue_(platform::DispatchQueue::create("audio_unit_start_task")),
      audio_session_observer_(std::make_shared<RTCNativeAudioSessionDelegateAdapter>(this)),
      captureOffQueue_(platform::DispatchQueue::create("audio_disableMic_capture_task")) {
  logf(Level::Info, "ctor,bypass_voice_processing=%d", bypass_voice_processing_);
  SchedulePauseCheck();
}

AudioDeviceIOS::~AudioDeviceIOS() {
  // The feed stops first, because it calls into the buffers that go later. Terminate then shuts
  // the unit down while the session observer is still attached, and the flag is dropped before the
  // queues are drained, so that their delayed tasks find it gone and do not arm themselves again.
  StopCaptureOffFeed();
  Terminate();
  audio_session_observer_->detach();
  RTCAudioSession::sharedInstance().removeDelegate(audio_session_observer_);
  safety_flag_.reset();
  // A task that began before the flag went finishes before the members go; later ones do
  // nothing.
  for (const auto* queue : {&pauseMonitorQueue_, &unitStartQueue_, &captureOffQueue_}) {
    (*queue)->sync([] {});
  }
}

int64_t AudioDeviceIOS::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::Clock::current()->monotonic().time_since_epoch())
      .count();
}

void AudioDeviceIOS::post(std::function<void()> task) {
  // The task holds a weak reference until it runs, so a task still queued when the device goes
  // does nothing. The guard lives through the call, not just through the test.
  thread_->async([alive = alive_, task = std::move(task)] {
    if (auto guard = alive.lock()) task();
  });
}

void AudioDeviceIOS::AttachAudioBuffer(AudioDeviceBuffer* buffer) { audio_device_buffer_ = buffer; }

int32_t AudioDeviceIOS::Init() {
  if (initialized_) return 0;
  // These parameters are the wished-for ones from the configuration. RebuildAudioBuffers replaces
  // them with what the active session really runs at. A channel count of zero is raised to one.
  const auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  playout_parameters_.sampleRate = int(configuration.sampleRate);
  playout_parameters_.channels = size_t(std::max<int64_t>(1, configuration.outputNumberOfChannels));
  record_parameters_.sampleRate = int(configuration.sampleRate);
  record_parameters_.channels = size_t(std::max<int64_t>(1, configuration.inputNumberOfChannels));
  ApplyParametersToDeviceBuffer();
  initialized_ = true;
  return 0;
}

int32_t AudioDeviceIOS::Terminate() {
  if (!initialized_) return 0;
  // The order does not matter for the unit: with both directions on, the first stop leaves it
  // running for the other, and the second finds the other one off and shuts it down.
  StopPlayout();
  StopRecording();
  initialized_ = false;
  return 0;
}

// ---- Set-up and shut-down ----

int32_t AudioDeviceIOS::InitPlayout() {
  // Playout and recording share the unit, so whichever is initialized second just sets its own
  // flag. RestartUnit passes both flags to the unit, which is how it learns which directions to
  // run.
  if (!audio_is_initialized_ && !InitPlayOrRecord()) {
    logf(Level::Error, "InitPlayOrRecord failed for InitPlayout!");
    return -1;
  }
  playout_is_initialized_ = true;
  audio_is_initialized_ = true;
  return 0;
}

int32_t AudioDeviceIOS::InitRecording() {
  if (!audio_is_initialized_ && !InitPlayOrRecord()) {
    logf(Level::Error, "InitPlayOrRecord failed for InitRecording!");
    return -1;
  }
  record_is_initialized_ = true;
  audio_is_initialized_ = true;
  return 0;
}

bool AudioDeviceIOS::CreateAudioUnit() {
  DestroyAudioUnit();
  auto& session = RTCAudioSession::sharedInstance();
  if (session.enableExternalAudio()) {
    audio_unit_ = std::make_unique<ExternalVoiceProcessingAudioUnit>(this);
  } else {
    audio_unit_ = std::make_unique<VoiceProcessingAudioUnit>(bypass_voice_processing_, this);
  }
  if (session.enableExternalAudioProcess()) external_process_ = session.createExternalProcess();
  if (!audio_unit_->Init()) {
    DestroyAudioUnit();
    return false;
  }
  // Published only after Init succeeded, since the recording callback renders through this
  // pointer. On failure it stays null and the callback returns without delivering anything.
  callback_unit_.store(audio_unit_.get());
  return true;
}

void AudioDeviceIOS::DestroyAudioUnit() {
  // Cleared before the unit is destroyed, so a recording callback that loads it from here on gets
  // null.
  callback_unit_.store(nullptr);
  audio_unit_.reset();
}

bool AudioDeviceIOS::InitPlayOrRecord() {
  if (!CreateAudioUnit()) return false;
  auto& session = RTCAudioSession::sharedInstance();
  session.addDelegate(audio_session_observer_);
  // The session may already be interrupted before the observer was added, and no event would tell
  // of it; the state is therefore read once here.
  is_interrupted_ = session.isInterrupted();
  session.lockForConfiguration();
  RTCAudioSessionError error;
  if (!session.beginWebRTCSession(&error)) {
    session.unlockForConfiguration();
    logf(Level::Error, "Failed to begin WebRTC session: %s", error.localizedDescription.c_str());
    DestroyAudioUnit();
    return false;
  }
  // When the session may not play or record yet, the unit is left uninitialized and the method
  // still succeeds. UpdateAudioUnit does the same set-up once the session allows it.
  // ConfigureAudioSession locks the session again inside this lock, so the lock has to allow
  // nesting.
  if (session.canPlayOrRecord()) {
    ConfigureAudioSession();
    SetupAudioBuffersForActiveAudioSession();
    audio_unit_->Initialize(playout_parameters_.sampleRate);
    if (external_process_) {
      const auto format = audio_unit_->GetFormat();
      external_process_->initializeExternalFormat(&format);
    }
  }
  session.unlockForConfiguration();
  return true;
}

void AudioDeviceIOS::ShutdownPlayOrRecord() {
  if (audio_unit_) audio_unit_->Stop();
  DestroyAudioUnit();
  auto& session = RTCAudioSession::sharedInstance();
  // On the way into capture-off, StopRecording calls this while recording_ is still set, so the
  // observer stays registered across the rebuild of the unit. Clearing recording_ before the
  // shutdown would take it away.
  if (!(session.disableAudioLocalCapture() && Recording())) {
    session.removeDelegate(audio_session_observer_);
  }
  UnconfigureAudioSession();
}

void AudioDeviceIOS::ConfigureAudioSession() {
  auto& session = RTCAudioSession::sharedInstance();
  session.lockForConfiguration();
  RTCAudioSessionError error;
  has_configured_session_ = session.configureWebRTCSession(&error);
  if (!has_configured_session_) {
    logf(Level::Error, "Failed to configure audio session: %s", error.localizedDescription.c_str());
  }
  session.unlockForConfiguration();
}

void AudioDeviceIOS::UnconfigureAudioSession() {
  // Makes a second call harmless: both ShutdownPlayOrRecord and UpdateAudioUnit come here, and the
  // session must be ended once for each time it was configured.
  if (!has_configured_session_) return;
  auto& session = RTCAudioSession::sharedInstance();
  session.lockForConfiguration();
  session.unconfigureWebRTCSession(nullptr);
  session.endWebRTCSession(nullptr);
  session.unlockForConfiguration();
  has_configured_session_ = false;
}

void AudioDeviceIOS::SetupAudioBuffersForActiveAudioSession() {
  // The capture-off feed reads these buffers and parameters on its own queue while the unit is
  // stopped: it pauses while they are rebuilt.
  const bool feedWasRunning = capture_off_feed_running_.load();
  StopCaptureOffFeed();
  RebuildAudioBuffers();
  if (feedWasRunning) StartCaptureOffFeed();
}

void AudioDeviceIOS::RebuildAudioBuffers() {
  auto& session = RTCAudioSession::sharedInstance();
  double rate = session.sampleRate();
  const double duration = session.IOBufferDuration();
  logf(Level::Info, "Audio session: rate %f, I/O buffer duration %f", rate, duration);
  // A session can report a rate of zero. The last known playout rate then stands in, as the frame
  // counts below would otherwise all be zero.
  if (rate <= DBL_EPSILON && playout_parameters_.sampleRate > 0) {
    logf(Level::Error, "Reported rate is invalid: %f. Using %d as sample rate instead.", rate,
         playout_parameters_.sampleRate);
    rate = playout_parameters_.sampleRate;
  }
  const auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  if (rate != configuration.sampleRate) {
    logf(Level::Warning, "Unable to set the preferred sample rate");
    resample_playout_tap_.store(1);
  } else {
    resample_playout_tap_.store(0);
  }
  auto parameters = [&](int64_t channels) {
    AudioParameters p;
    p.sampleRate = int(rate);
    p.channels = size_t(std::max<int64_t>(1, channels));
    // Adding 0.5 rounds to the nearest frame: a duration of 512 / 48000 s may multiply out just
    // under 512 and would be cut to 511. At 48000 Hz and 0.01 s, both frame counts are 480.
    p.framesPerBuffer = size_t(rate * duration + 0.5);
    p.framesPer10ms = size_t(rate / 100);
    return p;
  };
  playout_parameters_ = parameters(configuration.outputNumberOfChannels);
  record_parameters_ = parameters(configuration.inputNumberOfChannels);
  // Without an attached device buffer there is nothing to deliver to, so no fine buffer is made;
  // playout callbacks then give silence and recorded blocks skip delivery.
  if (!ApplyParametersToDeviceBuffer()) return;
  // The device buffer has just been given the new rate, so the comparison shows whether the fine
  // buffer was built for another one. At an unchanged rate it is kept, along with what it holds.
  if (!fine_audio_buffer_ ||
      fine_audio_buffer_->playoutSampleRate() != audio_device_buffer_->PlayoutSampleRate()) {
    fine_audio_buffer_ = std::make_unique<FineAudioBuffer>(audio_device_buffer_);
  }
  // The largest blocks the unit asks for, so that the callbacks do not allocate.
  record_audio_buffer_.reserve(record_parameters_.framesPerBuffer * 4 + kCaptureOffFeedFrames);
  playout_tap_buffer_.reserve(playout_parameters_.framesPerBuffer * 8);
}

bool AudioDeviceIOS::ApplyParametersToDeviceBuffer() {
  if (!audio_device_buffer_) return false;
  audio_device_buffer_->SetPlayoutSampleRate(playout_parameters_.sampleRate);
  audio_device_buffer_->SetPlayoutChannels(playout_parameters_.channels);
  audio_device_buffer_->SetRecordingSampleRate(record_parameters_.sampleRate);
  audio_device_buffer_->SetRecordingChannels(record_parameters_.channels);
  return true;
}

// ---- Start and stop ----

bool AudioDeviceIOS::RestartUnit() {
  return audio_unit_ &&
         audio_unit_->StartUnitRecordOrPlay(record_is_initialized_, playout_is_initialized_);
}

int32_t AudioDeviceIOS::StartPlayout() {
  if (!audio_unit_) return -1;
  // The fine buffer belongs to the callback while the unit runs, so its reset is only requested
  // here. The next playout callback takes the flag with an exchange and resets once.
  playout_reset_requested_.store(true, std::memory_order_release);
  // With recording on, the unit has to be restarted to take playout in. A unit that is not
  // initialized yet is left alone: playing_ is set all the same, and UpdateAudioUnit starts it
  // when the session allows.
  if (Recording() || audio_unit_->GetState() == AudioUnitImp::kInitialized) {
    if (!RestartUnit()) {
      logf(Level::Error, "StartPlayout failed to start audio unit.");
      return -1;
    }
    logf(Level::Info, "Voice-Processing I/O audio unit is now started");
  }
  const bool wasIdle = !Recording();
  playing_.store(1, std::memory_order_release);
  num_playout_callbacks_.store(0, std::memory_order_relaxed);
  num_detected_playout_glitches_ = 0;
  if (wasIdle) RTCAudioSession::sharedInstance().notifyDidStartPlayOrRecord();
  return 0;
}

int32_t AudioDeviceIOS::StopPlayout() {
  if (!audio_is_initialized_ || !Playing()) return 0;
  // playing_ is cleared after the shutdown, so it still reads as set while the unit stops. If
  // recording is on, the unit keeps running and the playout callback answers with silence from
  // then on.
  if (!Recording()) {
    ShutdownPlayOrRecord();
    playout_is_initialized_ = false;
    audio_is_initialized_ = false;
  }
  playing_.store(0, std::memory_order_release);
  // 5000 callbacks with 4 glitches give 1250. With no glitch the division is avoided and 100000 is
  // reported. StartPlayout sets both counters back to zero.
  const int64_t average =
      num_detected_playout_glitches_ > 0
          ? num_playout_callbacks_.load(std::memory_order_relaxed) / num_detected_playout_glitches_
          : 100000;
  metrics::HistogramAdd("WebRTC.Audio.AveragePlayoutCallbacksBetweenGlitches", int(average));
  logf(Level::Info, "Average number of playout callbacks between glitches: %d", int(average));
  if (!Recording()) RTCAudioSession::sharedInstance().notifyDidStopPlayOrRecord();
  return 0;
}

int32_t AudioDeviceIOS::StartRecording() {
  record_reset_requested_.store(true, std::memory_order_release);
  RTCAudioSession::sharedInstance().resetRecording();
  if (audio_unit_ && (Playing() || audio_unit_->GetState() == AudioUnitImp::kInitialized)) {
    // The start is put off on a queue of its own, so that the caller does not wait for it. The
    // flag is tested there and again in the posted task, as the device can go during either wait.
    // recording_ is set at once, before the unit has been restarted.
    unitStartQueue_->asyncAfter(std::chrono::milliseconds(kDeferredRecordStartMs),
                                [this, alive = alive_] {
                                  // The unit belongs to the device thread: start it there.
                                  if (auto guard = alive.lock())
                                    post([this] { DeferredStartRecording(); });
                                });
  }
  const bool wasIdle = !Playing();
  recording_.store(1, std::memory_order_release);
  if (wasIdle) RTCAudioSession::sharedInstance().notifyDidStartPlayOrRecord();
  return 0;
}

void AudioDeviceIOS::DeferredStartRecording() {
  // The delay leaves time for a stop to destroy the unit, so it is looked up again here and not
  // carried along from StartRecording.
  if (!audio_unit_) return;
  if (!RestartUnit()) logf(Level::Error, "StartPlayout failed to start audio unit.");
  logf(Level::Info, "Voice-Processing I/O audio unit is now started");
}

int32_t AudioDeviceIOS::StopRecording() {
  // Comes before the early return, because in the capture-off state Recording() is false while the
  // feed is running; returning first would leave it delivering silence.
  StopCaptureOffFeed();
  if (!audio_is_initialized_ || !Recording()) return 0;
  if (!Playing()) {
    ShutdownPlayOrRecord();
    record_is_initialized_ = false;
    audio_is_initialized_ = false;
  }
  recording_.store(0, std::memory_order_release);
  if (!Playing()) RTCAudioSession::sharedInstance().notifyDidStopPlayOrRecord();
  return 0;
}

int32_t AudioDeviceIOS::StereoPlayoutIsAvailable(bool* available) const {
  *available = VoiceProcessingAudioUnit::playStereoEnabled();
  return 0;
}

int32_t AudioDeviceIOS::SetStereoPlayout(bool enable) {
  if (enable) return 0;
  logf(Level::Warning, "Not implemented");
  return -1;
}

int32_t AudioDeviceIOS::PlayoutDelay(uint16_t* delayMs) const {
  *delayMs = kDelayEstimateMs;
  return 0;
}

std::optional<AudioUnitImp::State> AudioDeviceIOS::UnitState() const {
  if (!audio_unit_) return std::nullopt;
  return audio_unit_->GetState();
}

// ---- Session messages ----

void AudioDeviceIOS::OnResetAudioDevice() {
  // Session events arrive through the adapter on a thread this class does not choose. Handling
  // them on the device thread keeps the changes to the unit in one sequence, and keeps the
  // adapter's lock short.
  post([this] { OnMessage(kResetAudioDevice); });
}
void AudioDeviceIOS::OnInterruptionBegin() {
  post([this] { OnMessage(kInterruptionBegin); });
}
void AudioDeviceIOS::OnInterruptionEnd() {
  post([this] { OnMessage(kInterruptionEnd); });
}
void AudioDeviceIOS::OnValidRouteChange() {
  post([this] { OnMessage(kRouteChange); });
}
void AudioDeviceIOS::OnCanPlayOrRecordChange(bool canPlayOrRecord) {
  post([this, canPlayOrRecord] { OnMessage(kCanPlayOrRecordChange, canPlayOrRecord); });
}
void AudioDeviceIOS::OnChangedOutputVolume() {
  post([this] { OnMessage(kOutputVolumeChange); });
}

void AudioDeviceIOS::OnMessage(Message message, bool flag) {
  switch (message) {
    case kInterruptionBegin:
      HandleInterruptionBegin();
      break;
    case kInterruptionEnd:
      HandleInterruptionEnd();
      break;
    case kRouteChange:
      HandleValidRouteChange();
      break;
    case kCanPlayOrRecordChange:
      UpdateAudioUnit(flag);
      break;
    case kPlayoutGlitch:
      HandlePlayoutGlitchDetected();
      break;
    case kOutputVolumeChange:
      last_output_volume_change_time_ms_ = NowMs();
      break;
    case kResetAudioDevice:
      // A reset is played as an interruption that begins and ends at once, which stops a started
      // unit and then lets UpdateAudioUnit bring it back.
      HandleInterruptionBegin();
      HandleInterruptionEnd();
      break;
  }
}

void AudioDeviceIOS::HandleInterruptionBegin() {
  if (audio_unit_ && audio_unit_->GetState() == AudioUnitImp::kStarted) audio_unit_->Stop();
  // Set even when there is no unit or it was not running: route changes and glitch reports are
  // ignored until the interruption ends.
  is_interrupted_ = true;
}

void AudioDeviceIOS::HandleInterruptionEnd() {
  is_interrupted_ = false;
  // With the trial on, the unit is taken down as far as uninitialized, so that UpdateAudioUnit
  // initializes it anew with the session's current rate. With it off, the unit starts again from
  // the state it stopped in.
  if (audio_unit_ && field_trial::IsEnabled("WebRTC-Audio-iOS-Holding")) {
    audio_unit_->Stop();
    audio_unit_->Uninitialize();
    SetupAudioBuffersForActiveAudioSession();
  }
  UpdateAudioUnit(RTCAudioSession::sharedInstance().canPlayOrRecord());
}

void AudioDeviceIOS::HandleValidRouteChange() {
  logf(Level::Info, "route session: %p", static_cast<void*>(&RTCAudioSession::sharedInstance()));
  HandleSampleRateChange();
}

void AudioDeviceIOS::HandleSampleRateChange() {
  if (!audio_unit_ || is_interrupted_) return;
  auto& session = RTCAudioSession::sharedInstance();
  const double rate = session.sampleRate();
  const size_t frames = size_t(rate * session.IOBufferDuration() + 0.5);
  // Many route changes keep the format, and a restart would then interrupt the sound for nothing.
  // A move from 48000 Hz with 480 frames to 44100 Hz at 0.01 s gives 441 frames and goes on to the
  // rebuild.
  if (rate == playout_parameters_.sampleRate && frames == playout_parameters_.framesPerBuffer) {
    return;
  }
  if (rate <= 0) return;
  // Remembered before the stop, since the state no longer tells afterwards. The unit is stopped
  // and uninitialized before its buffers and parameters change, and is started again only if it
  // was running.
  const bool restart = audio_unit_->GetState() == AudioUnitImp::kStarted;
  if (restart) audio_unit_->Stop();
  if (audio_unit_->GetState() == AudioUnitImp::kInitialized) audio_unit_->Uninitialize();
  SetupAudioBuffersForActiveAudioSession();
  if (!audio_unit_->Initialize(playout_parameters_.sampleRate)) {
    logf(Level::Error, "Failed to initialize the audio unit with sample rate: %d",
         playout_parameters_.sampleRate);
    return;
  }
  if (restart && !RestartUnit()) logf(Level::Error, "Failed to start audio unit with sample rate");
}

void AudioDeviceIOS::UpdateAudioUnit(bool canPlayOrRecord) {
  if (!audio_unit_) return;
  // The state decides on the steps first, and they are carried out below in the order the unit
  // needs. An uninitialized unit with playout on and permission given is initialized and started;
  // a started unit that loses permission is stopped, uninitialized and its session unconfigured.
  bool initialize = false, uninitialize = false, start = false, stop = false;
  const bool running = Playing() || Recording();
  switch (audio_unit_->GetState()) {
    case AudioUnitImp::kInitRequired:
      logf(Level::Info, "VPAU state: InitRequired");
      break;
    case AudioUnitImp::kUninitialized:
      initialize = canPlayOrRecord;
      start = initialize && running;
      break;
    case AudioUnitImp::kInitialized:
      start = canPlayOrRecord && running;
      uninitialize = !canPlayOrRecord;
      break;
    case AudioUnitImp::kStarted:
      stop = !canPlayOrRecord;
      uninitialize = stop;
      break;
  }
  if (initialize) {
    ConfigureAudioSession();
    SetupAudioBuffersForActiveAudioSession();
    if (!audio_unit_->Initialize(playout_parameters_.sampleRate)) return;
  }
  if (start && !RestartUnit()) logf(Level::Error, "Failed to start audio unit.");
  if (stop) audio_unit_->Stop();
  if (uninitialize) {
    audio_unit_->Uninitialize();
    UnconfigureAudioSession();
  }
}

void AudioDeviceIOS::HandlePlayoutGlitchDetected() {
  // The platform holds playout back while the session is interrupted and may do so while it
  // changes the output volume: gaps then are not glitches.
  if (is_interrupted_) {
    logf(Level::Info, "Ignoring audio glitch due to interruption.");
    return;
  }
  // Before the first volume change the optional is empty and this test is skipped. It works
  // because volume events and glitch reports are both handled on the device thread.
  if (last_output_volume_change_time_ms_ &&
      NowMs() - *last_output_volume_change_time_ms_ < kGlitchesIgnoredAfterVolumeChangeMs) {
    logf(Level::Info, "Ignoring audio glitch due to recent output volume change.");
    return;
  }
  ++num_detected_playout_glitches_;
  logf(Level::Info, "Number of detected playout glitches: %lld",
       (long long)num_detected_playout_glitches_);
  RTCAudioSession::sharedInstance().notifyDidDetectPlayoutGlitch(num_detected_playout_glitches_);
}

// ---- Local capture off ----

void AudioDeviceIOS::EnterCaptureOff() {
  // Makes StopRecording see both directions off, so that it destroys the unit and InitPlayout has
  // to build a new one. With the recording flag cleared, StartPlayout then starts that unit for
  // playout alone, and the feed takes over delivery of the recorded side.
  playing_.store(0, std::memory_order_release);
  StopRecording();
  InitPlayout();
  record_is_initialized_ = false;
  StartPlayout();
  if (!capture_off_feed_running_.load()) StartCaptureOffFeed();
}

void AudioDeviceIOS::LeaveCaptureOff() {
  // While the playout unit is alive, this just sets the recording flag. The deferred restart in
  // StartRecording then runs the unit with both directions.
  InitRecording();
  StartRecording();
  playing_.store(1, std::memory_order_release);
}

void AudioDeviceIOS::StartCaptureOffFeed() {
  // Each start gets a new number, so a delayed run left from an earlier start sees a mismatch and
  // ends. Without it, a quick stop and start would leave two chains feeding side by side.
  const uint64_t generation = ++capture_off_generation_;
  capture_off_feed_running_.store(true);
  captureOffQueue_->async([this, generation, alive = alive_] {
    if (auto guard = alive.lock()) RunCaptureOffFeed(generation);
  });
}

void AudioDeviceIOS::StopCaptureOffFeed() {
  // The exchange lets one caller do the stopping. The feed can reach this method itself through
  // OnDeliverRecordedData, and waiting on its own queue would then block forever, hence the
  // isCurrent test below.
  if (!capture_off_feed_running_.exchange(false)) return;
  ++capture_off_generation_;
  // A run in progress on the feed's queue finishes before the caller goes on.
  if (captureOffQueue_ && !captureOffQueue_->isCurrent()) captureOffQueue_->sync([] {});
}

void AudioDeviceIOS::RunCaptureOffFeed(uint64_t generation) {
  if (generation != capture_off_generation_.load()) return;
  uint32_t flags = kAudioUnitRenderAction_OutputIsSilence;
  OnDeliverRecordedData(&flags, nullptr, kInputBus, kCaptureOffFeedFrames, nullptr);
  // Tested again because the delivery may have stopped the feed when capture came back on;
  // otherwise one more run would be scheduled.
  if (generation != capture_off_generation_.load()) return;
  captureOffQueue_->asyncAfter(std::chrono::milliseconds(kCaptureOffFeedMs),
                               [this, generation, alive = alive_] {
                                 if (auto guard = alive.lock()) RunCaptureOffFeed(generation);
                               });
}

// ---- Audio callbacks ----

OSStatus AudioDeviceIOS::OnDeliverRecordedData(uint32_t* flags, const AudioTimeStamp* time,
                                               uint32_t busNumber, uint32_t numFrames,
                                               AudioBufferList* /*ioData*/) {
  auto& session = RTCAudioSession::sharedInstance();
  const uint64_t timeStamp = uint64_t(platform::Clock::current()->wallMillis());
  record_audio_buffer_.resize(numFrames);
  AudioBufferList list;
  list.numberBuffers = 1;
  list.buffers[0] = {uint32_t(record_parameters_.channels),
                     numFrames * AudioUnitImp::kBytesPerSample, record_audio_buffer_.data()};
  const bool recording = Recording();
  if (recording) {
    // Loaded once into a local, so the test and the call use the same pointer. With no unit the
    // block is skipped and the platform is told of no error.
    AudioUnitImp* unit = callback_unit_.load();
    if (!unit) return noErr;
    const OSStatus status = unit->Render(flags, time, busNumber, numFrames, &list);
    if (status != noErr) {
      logf(Level::Error, "Failed to render audio.");
      return status;
    }
  } else {
    std::fill(record_audio_buffer_.begin(), record_audio_buffer_.end(), int16_t(0));
  }
  uint32_t tapSize = numFrames * AudioUnitImp::kBytesPerSample;
  // A muted microphone still delivers blocks, filled with zeros, so the stream keeps its timing.
  // The external processor is passed over.
  if (session.isMicphoneMute()) {
    std::fill(record_audio_buffer_.begin(), record_audio_buffer_.end(), int16_t(0));
  } else if (!ProcessCapturedBlock(list.buffers[0], flags ? *flags : 0, &tapSize)) {
    return noErr;
  }
  if (fine_audio_buffer_) {
    if (record_reset_requested_.exchange(false, std::memory_order_acq_rel)) {
      fine_audio_buffer_->ResetRecord();
    }
    fine_audio_buffer_->DeliverRecordedData(record_audio_buffer_.data(), tapSize / 2,
                                            kDelayEstimateMs);
  }
  const bool captureOff = session.disableAudioLocalCapture();
  // The change of mode is posted because it destroys the unit, which must not happen inside the
  // unit's own callback. Several blocks may post it before the device thread gets there; a later
  // run finds recording off and just starts the feed again.
  if (captureOff && recording) {
    post([this] { EnterCaptureOff(); });
  } else if (!captureOff && !recording && capture_off_feed_running_.load()) {
    // Stopping the feed here also clears the running flag, so the next silent block does not post
    // a second LeaveCaptureOff.
    StopCaptureOffFeed();
    post([this] { LeaveCaptureOff(); });
  }
  if (isRecordTap(session.audioFrameType())) {
    session.getRecordedData(record_audio_buffer_.data(), tapSize,
                            uint32_t(record_parameters_.sampleRate),
                            uint32_t(record_parameters_.channels), 2, timeStamp);
  }
  return noErr;
}

bool AudioDeviceIOS::ProcessCapturedBlock(AudioBuffer& block, uint32_t flags, uint32_t* tapSize) {
  auto& session = RTCAudioSession::sharedInstance();
  if (session.disableAudioLocalCapture() || (flags & kAudioUnitRenderAction_OutputIsSilence) ||
      !external_process_) {
    return true;
  }
  AudioBuffer output;
  external_process_->processBuffer(&block, &output);
  // No output means the processor has kept the block: the caller then returns at once, and neither
  // the fine buffer nor the tap gets it.
  if (output.dataByteSize == 0 || !output.data) return false;
  const auto* samples = static_cast<const int16_t*>(output.data);
  // Output in other memory is copied and then released with free, so the processor must have
  // allocated it with malloc and given it up. Output in place only needs the new length: 960 bytes
  // leave 480 samples.
  if (output.data != record_audio_buffer_.data()) {
    record_audio_buffer_.assign(samples, samples + output.dataByteSize / 2);
    std::free(output.data);
  } else {
    record_audio_buffer_.resize(output.dataByteSize / 2);
  }
  *tapSize = output.dataByteSize;
  return true;
}

OSStatus AudioDeviceIOS::OnGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time,
                                          uint32_t /*busNumber*/, uint32_t numFrames,
                                          AudioBufferList* ioData) {
  if (!ioData || ioData->numberBuffers < 1) return noErr;
  AudioBuffer& buffer = ioData->buffers[0];
  if (!Playing()) {
    if (buffer.dataByteSize / AudioUnitImp::kBytesPerSample !=
        numFrames * std::max<uint32_t>(1, buffer.numberChannels)) {
      logf(Level::Warning,
           "size_in_bytes / AudioUnitImp::kBytesPerSample == num_frames * "
           "audio_buffer->mNumberChannels");
    }
    // The flag tells the platform that the block is silent, and the bytes are zeroed as well,
    // because the buffer may hold old data.
    if (flags) *flags |= kAudioUnitRenderAction_OutputIsSilence;
    zero(buffer);
    return noErr;
  }
  const int64_t now = NowMs();
  num_playout_callbacks_.fetch_add(1, std::memory_order_relaxed);
  const int64_t last = last_playout_time_ms_.exchange(now);
  // The first callback has no earlier time to measure from, and one whose sample time equals the
  // block length is not measured either.
  if (time && uint32_t(time->sampleTime) != numFrames && last != 0) {
    // The limit is 1.6 blocks: 480 frames at 48000 Hz last 10 ms and give 16 ms. A gap of 25 ms is
    // then reported, while one of 200 ms is put down to a device switch. From blocks of 75 ms up
    // the limit reaches 120 ms, and longer gaps are reported whatever their length.
    const int64_t threshold = int64_t(1.6 * playout_parameters_.framesPerBuffer * 1000.0 /
                                      std::max(1, playout_parameters_.sampleRate));
    const int64_t since = now - last;
    if (since > threshold) {
      logf(Level::Warning,
           "Possible playout audio glitch detected.\n  Time since last OnGetPlayoutData was "
           "%lld ms.\n",
           (long long)since);
      if (threshold < 120 && since > 120) {
        logf(Level::Info, "Glitch warning is ignored. Probably caused by device switch.");
      } else {
        post([this] { OnMessage(kPlayoutGlitch); });
      }
    }
  }
  const size_t channels = std::max<uint32_t>(1, buffer.numberChannels);
  // The smaller of what was asked for and what the buffer holds, so that a mismatch between them
  // cannot write past its end.
  const size_t samples = std::min<size_t>(numFrames * channels, buffer.dataByteSize / 2);
  auto* data = static_cast<int16_t*>(buffer.data);
  if (data && fine_audio_buffer_) {
    if (playout_reset_requested_.exchange(false, std::memory_order_acq_rel)) {
      fine_audio_buffer_->ResetPlayout();
    }
    fine_audio_buffer_->GetPlayoutData(data, samples, kDelayEstimateMs);
  } else {
    zero(buffer);
  }
  last_playout_offset_ms_.store(int32_t(now - start_time_ms_));
  auto& session = RTCAudioSession::sharedInstance();
  // Muting comes after the samples were fetched, so the fine buffer goes on being drained and old
  // sound does not play when the mute ends. The tap below gets the zeros too.
  if (session.isAudioSpeakerMute()) zero(buffer);
  if (data && isPlayoutTap(session.audioFrameType())) TapPlayout(buffer, numFrames);
  return noErr;
}

void AudioDeviceIOS::TapPlayout(const AudioBuffer& buffer, uint32_t frames) {
  auto& session = RTCAudioSession::sharedInstance();
  const auto* data = static_cast<const int16_t*>(buffer.data);
  const uint32_t channels = std::max<uint32_t>(1, buffer.numberChannels);
  if (!resample_playout_tap_.load()) {
    session.getPlayoutData(data, buffer.dataByteSize, uint32_t(playout_parameters_.sampleRate),
                           channels, 2);
    return;
  }
  const uint32_t playoutRate = uint32_t(playout_parameters_.sampleRate);
  const uint32_t recordRate = uint32_t(record_parameters_.sampleRate);
  // Two bytes for each frame at the record rate: 480 frames with both rates at 48000 give 960. A
  // playout rate of zero gives zero instead of a division by it.
  const uint32_t target = playoutRate == 0 ? 0 : 2 * (frames * recordRate / playoutRate);
  playout_tap_buffer_.assign(target, 0);
  playout_tap_resampler_.resample(data, int(frames), int(playoutRate), int(channels),
                                  int(recordRate), playout_tap_buffer_.data(),
                                  playout_tap_buffer_.size());
  session.getPlayoutData(playout_tap_buffer_.data(), target, recordRate, channels, 2);
}

// ---- Pause monitor ----

void AudioDeviceIOS::SchedulePauseCheck() {
  pauseMonitorQueue_->asyncAfter(std::chrono::milliseconds(kPauseCheckMs), [this, alive = alive_] {
    if (auto guard = alive.lock()) CheckPlayoutPause();
  });
}

void AudioDeviceIOS::CheckPlayoutPause() {
  // Zero stands for no playout callback yet, so a device that has not played is not reported as
  // paused.
  const int32_t offset = last_playout_offset_ms_.load();
  if (offset != 0) {
    // The time since the last callback that played: started at 1000, last played at 5000, the
    // offset is 4000, and at 9000 this gives 4000 ms. Callbacks while playout is off do not move
    // the offset, so a stop counts as a pause too.
    const int64_t elapsed = NowMs() - start_time_ms_ - offset;
    auto& session = RTCAudioSession::sharedInstance();
    // playout_paused_ limits the notices to one for each change, however many checks fall within a
    // pause.
    if (elapsed > kPauseThresholdMs && !playout_paused_) {
      session.notifyPlayPauseStart();
      playout_paused_ = true;
    } else if (elapsed < kPauseThresholdMs && playout_paused_) {
      session.notifyPlayPauseStop();
      playout_paused_ = false;
    }
  }
  // Each check arms the next, so the chain runs until the device's flag is gone.
  SchedulePauseCheck();
}

}  // namespace webrtc
