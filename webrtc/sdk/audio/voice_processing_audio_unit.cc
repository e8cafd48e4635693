/*
 * Takes one platform I/O audio unit through its life: the installed backend creates it, and each
 * combination of recording and playout is applied by stopping, uninitializing, reconfiguring and
 * starting the unit again. Audio moves through two callbacks, set during reconfiguration, that
 * hand every request straight to the observer. The methods share state_, which decides what must
 * be undone before the unit is released. Init has to succeed first, because starting, stopping and
 * reconfiguring fail while unit_ is null. Initialize has to come before ReInitialize, which builds
 * the stream formats from the stored sample rate.
 */
#include "webrtc/sdk/audio/voice_processing_audio_unit.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/webrtc/field_trial.h"
#include "webrtc/system_wrappers/metrics.h"

namespace webrtc {

using platform::log::Level;
using platform::log::logf;

namespace {

// A function-local static is built on first use, so a backend can be installed from another file's
// static initializer without depending on initialization order.
std::mutex& backendMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out a reference to the shared slot itself, so callers must hold backendMutex() for as long
// as they read or replace it.
std::shared_ptr<AudioUnitBackend>& installedBackend() {
  static std::shared_ptr<AudioUnitBackend> backend;
  return backend;
}

constexpr int kMaxInitializeAttempts = 5;

}  // namespace

// Returns a copy of the pointer: the caller's backend stays alive while it creates a unit, even if
// another thread installs a different one meanwhile.
std::shared_ptr<AudioUnitBackend> AudioUnitBackend::current() {
  std::lock_guard lock(backendMutex());
  return installedBackend();
}

// The replaced backend may be destroyed inside this call with the mutex held, so its destructor
// must not call current() or install().
void AudioUnitBackend::install(std::shared_ptr<AudioUnitBackend> backend) {
  std::lock_guard lock(backendMutex());
  installedBackend() = std::move(backend);
}

// Evaluated on each call and not stored. Init picks the unit type by it and ReInitialize the
// playout channel count, so the answer must not change between the two.
bool VoiceProcessingAudioUnit::playStereoEnabled() {
  return field_trial::IsEnabledExactly("QRTC.AudioDevice.PlayStereo");
}

VoiceProcessingAudioUnit::VoiceProcessingAudioUnit(bool bypassVoiceProcessing,
                                                   VoiceProcessingAudioUnitObserver* observer)
    : AudioUnitImp(observer), bypassVoiceProcessing_(bypassVoiceProcessing) {}

// The unit's callbacks capture this object, so the unit has to be stopped and released before the
// members go away.
VoiceProcessingAudioUnit::~VoiceProcessingAudioUnit() { DisposeAudioUnit(); }

bool VoiceProcessingAudioUnit::Init() {
  AudioComponentDescription description;
  description.componentType = kAudioUnitType_Output;
  description.componentSubType =
      playStereoEnabled() ? kAudioUnitSubType_RemoteIO : kAudioUnitSubType_VoiceProcessingIO;
  description.componentManufacturer = kAudioUnitManufacturerSystem;
  // This is the error logged when no backend is installed, since nothing else then sets it.
  OSStatus status = -1;
  auto backend = AudioUnitBackend::current();
  if (backend) unit_ = backend->NewInstance(description, &status);
  if (!unit_) {
    logf(Level::Error, "AudioComponentInstanceNew failed. Error=%ld.", long(status));
    return false;
  }
  state_ = kUninitialized;
  return true;
}

// Only records the rate and the state and makes no call on unit_; the platform unit is initialized
// in ReInitialize.
bool VoiceProcessingAudioUnit::Initialize(double sampleRate) {
  logf(Level::Info, "Initializing audio unit with sample rate: %f", sampleRate);
  sampleRate_ = sampleRate;
  state_ = kInitialized;
  return true;
}

// The text in `failure` is used as the log format, so it must contain exactly one %ld. With
// `dispose` set, unit_ is null after a failure and the caller must return without touching it.
bool VoiceProcessingAudioUnit::setProperty(uint32_t id, uint32_t scope, uint32_t element,
                                           uint32_t value, const char* failure, bool dispose) {
  const OSStatus status = unit_->SetProperty(id, scope, element, value);
  if (status == noErr) return true;
  if (dispose) DisposeAudioUnit();
  logf(Level::Error, failure, long(status));
  return false;
}

// Expects an uninitialized unit, which StartUnitRecordOrPlay arranges, and sets everything before
// unit_->Initialize(). After a refused property or callback the unit is disposed and Init is
// needed again; after a refused format or failed initialization unit_ remains.
bool VoiceProcessingAudioUnit::ReInitialize(bool record, bool playout) {
  if (!unit_) return false;
  // Recording is mono in either mode; only playout gets a second channel.
  const auto mono = pcm16Format(sampleRate_, 1);
  const auto output = playStereoEnabled() ? pcm16Format(sampleRate_, 2) : mono;
  // Both callbacks read observer_ when they run, not when they are set, so the observer must
  // outlive the running unit.
  auto input = [this](uint32_t* flags, const AudioTimeStamp* time, uint32_t bus, uint32_t frames,
                      AudioBufferList* data) {
    return observer_->OnDeliverRecordedData(flags, time, bus, frames, data);
  };
  auto render = [this](uint32_t* flags, const AudioTimeStamp* time, uint32_t bus, uint32_t frames,
                       AudioBufferList* data) {
    return observer_->OnGetPlayoutData(flags, time, bus, frames, data);
  };
  // The input bus faces the hardware on its input scope and this program on its output scope; the
  // output bus is the other way round. So I/O is enabled on the hardware side, while formats are
  // set on the program side. Zero is written too, to turn off a direction that an earlier
  // configuration enabled.
  if (!setProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, kInputBus,
                   record ? 1 : 0,
                   "Failed to enable input on input scope of input element. Error=%ld.", true)) {
    return false;
  }
  // Without its own allocation the unit needs the caller of Render to bring the buffers for
  // recorded samples.
  if (!setProperty(kAudioUnitProperty_ShouldAllocateBuffer, kAudioUnitScope_Output, kInputBus, 0,
                   "Failed to disable buffer allocation on the input bus. Error=%ld.", true)) {
    return false;
  }
  // This callback announces recorded frames; the samples themselves are fetched with Render.
  OSStatus status = unit_->SetCallback(kAudioOutputUnitProperty_SetInputCallback,
                                       kAudioUnitScope_Global, kInputBus, input);
  if (status != noErr) {
    DisposeAudioUnit();
    logf(Level::Error, "Failed to specify the input callback on the input bus. Error=%ld.",
         long(status));
    return false;
  }
  status = unit_->SetStreamFormat(kAudioUnitScope_Output, kInputBus, mono);
  if (status != noErr) {
    logf(Level::Error, "Failed to set format on output scope of input bus. Error=%ld.",
         long(status));
    return false;
  }
  if (!setProperty(kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, kOutputBus,
                   playout ? 1 : 0,
                   "Failed to enable output on output scope of output element. Error=%ld.", true)) {
    return false;
  }
  status = unit_->SetCallback(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input,
                              kOutputBus, render);
  if (status != noErr) {
    DisposeAudioUnit();
    logf(Level::Error, "Failed to specify the render callback on the output bus. Error=%ld.",
         long(status));
    return false;
  }
  status = unit_->SetStreamFormat(kAudioUnitScope_Input, kOutputBus, output);
  if (status != noErr) {
    logf(Level::Error, "Failed to set format on input scope of output bus. Error=%ld.",
         long(status));
    return false;
  }
  int attempts = 0;
  while ((status = unit_->Initialize()) != noErr) {
    logf(Level::Error, "Failed to initialize the Voice Processing I/O unit. Error=%ld.",
         long(status));
    // The limit counts tries, not retries: failures one to four each pause and try again, and the
    // fifth returns. At the default delay that blocks the calling thread for about 400 ms.
    if (++attempts == kMaxInitializeAttempts) {
      logf(Level::Error, "Too many initialization attempts.");
      return false;
    }
    logf(Level::Info, "Pause 100ms and try audio unit initialization again...");
    std::this_thread::sleep_for(initializeRetryDelay_);
  }
  logf(Level::Info, "Voice Processing I/O unit is now initialized.");
  state_ = kInitialized;
  // Bypass is requested only when both directions run. A refusal is logged but does not fail the
  // initialization, and either way the gain check below is skipped.
  if (bypassVoiceProcessing_ && record && playout) {
    status = unit_->SetProperty(kAUVoiceIOProperty_BypassVoiceProcessing, kAudioUnitScope_Global,
                                kInputBus, 1);
    if (status == noErr) {
      logf(Level::Info, "Successfully bypassed voice processing.");
    } else {
      logf(Level::Error, "Failed to bypass voice processing. Error=%ld.", long(status));
    }
    return true;
  }
  checkAutomaticGain();
  return true;
}

OSStatus VoiceProcessingAudioUnit::readAutomaticGain(uint32_t* enabled) {
  const OSStatus status = unit_->GetProperty(kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                             kAudioUnitScope_Global, kInputBus, enabled);
  if (status == noErr) logf(Level::Info, "VPIO unit AGC: %u", *enabled);
  return status;
}

// The platform's automatic gain should be on; it is switched on where it is not, and what was
// found goes to the histograms. Error codes of audio units are negative: they are recorded as
// positive counts.
void VoiceProcessingAudioUnit::checkAutomaticGain() {
  // Starting at zero makes a unit whose state could not be read count as not enabled in the last
  // histogram.
  uint32_t enabled = 0;
  bool enabledByDefault = false;
  OSStatus status = readAutomaticGain(&enabled);
  if (status != noErr) {
    logf(Level::Error, "Failed to get AGC state (1st attempt). Error=%ld.", long(status));
    metrics::HistogramAdd("WebRTC.Audio.GetAGCStateErrorCode1", -status);
  } else if (enabled != 0) {
    enabledByDefault = true;
  } else {
    status = unit_->SetProperty(kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global,
                                kInputBus, 1);
    if (status != noErr) {
      logf(Level::Error, "Failed to enable the built-in AGC. Error=%ld.", long(status));
      metrics::HistogramAdd("WebRTC.Audio.SetAGCStateErrorCode", -status);
    }
    // Read back even when the switch was refused, so the final histogram reflects what the unit
    // says and not what was requested.
    status = readAutomaticGain(&enabled);
    if (status != noErr) {
      logf(Level::Error, "Failed to get AGC state (2nd attempt). Error=%ld.", long(status));
      metrics::HistogramAdd("WebRTC.Audio.GetAGCStateErrorCode2", -status);
    }
  }
  metrics::HistogramBoolean("WebRTC.Audio.BuiltInAGCWasEnabledByDefault", enabledByDefault);
  metrics::HistogramBoolean("WebRTC.Audio.BuiltInAGCIsEnabled", enabled != 0);
}

bool VoiceProcessingAudioUnit::Start() {
  logf(Level::Info, "Starting audio unit.");
  // A missing unit becomes -1 and takes the same path as a platform error. state_ changes only
  // after success, here and in Stop and Uninitialize.
  const OSStatus status = unit_ ? unit_->Start() : -1;
  if (status != noErr) {
    logf(Level::Error, "Failed to start audio unit. Error=%ld", long(status));
    return false;
  }
  logf(Level::Info, "Started audio unit");
  state_ = kStarted;
  return true;
}

bool VoiceProcessingAudioUnit::Stop() {
  logf(Level::Info, "Stopping audio unit.");
  const OSStatus status = unit_ ? unit_->Stop() : -1;
  if (status != noErr) {
    logf(Level::Error, "Failed to stop audio unit. Error=%ld", long(status));
    return false;
  }
  logf(Level::Info, "Stopped audio unit");
  // A stopped unit is still initialized, so it can start again without ReInitialize, and disposal
  // still has to uninitialize it.
  state_ = kInitialized;
  return true;
}

bool VoiceProcessingAudioUnit::Uninitialize() {
  logf(Level::Info, "Unintializing audio unit.");
  const OSStatus status = unit_ ? unit_->Uninitialize() : -1;
  if (status != noErr) {
    logf(Level::Error, "Failed to uninitialize audio unit. Error=%ld", long(status));
    return false;
  }
  logf(Level::Info, "Uninitialized audio unit.");
  state_ = kUninitialized;
  return true;
}

// Every change of direction is a full restart. If only recording runs and both are asked for, the
// unit is stopped, uninitialized, configured with both directions and started. Stop is left out
// when nothing has been started yet. The two flags are updated only once Start has succeeded.
bool VoiceProcessingAudioUnit::StartUnitRecordOrPlay(bool record, bool playout) {
  logStartUnitRecordOrPlay(record, playout);
  if ((recordStarted_ || playStarted_) && !Stop()) return false;
  if (!Uninitialize()) return false;
  if (!ReInitialize(record, playout)) return false;
  if (!Start()) return false;
  recordStarted_ = record;
  playStarted_ = playout;
  return true;
}

OSStatus VoiceProcessingAudioUnit::Render(uint32_t* flags, const AudioTimeStamp* time,
                                          uint32_t busNumber, uint32_t numFrames,
                                          AudioBufferList* ioData) {
  const OSStatus status = unit_ ? unit_->Render(flags, time, busNumber, numFrames, ioData) : -1;
  if (status != noErr) logf(Level::Error, "Failed to render audio unit. Error=%ld", long(status));
  return status;
}

// Undoes the steps in reverse order according to state_. Results are ignored because the unit is
// released regardless, and the null check lets the destructor run this again after a failed
// configuration already did.
void VoiceProcessingAudioUnit::DisposeAudioUnit() {
  if (!unit_) return;
  if (state_ == kStarted) {
    Stop();
    Uninitialize();
  } else if (state_ == kInitialized) {
    Uninitialize();
  }
  logf(Level::Info, "Disposing audio unit.");
  unit_.reset();
}

}  // namespace webrtc
