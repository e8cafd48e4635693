/*
 * Carries module calls over to the device: an operation is wrapped in a lambda, run on the device
 * thread while the caller blocks, and its result handed back. Registering the transport and asking
 * whether audio is playing or recording skip that hop and run on the caller's thread.
 */
#include "webrtc/sdk/audio/audio_device_module_ios.h"

#include "platform/log/log.h"

namespace webrtc {

using platform::log::Level;
using platform::log::logf;

AudioDeviceModuleIOS::AudioDeviceModuleIOS(bool bypassVoiceProcessing)
    : thread_(platform::DispatchQueue::create("audio_device")) {
  // Capturing the constructor's argument by reference works because sync returns only after the
  // lambda has run. The device is given a plain pointer to the buffer, so the buffer must outlive
  // it.
  thread_->sync([&] {
    device_ = std::make_unique<AudioDeviceIOS>(bypassVoiceProcessing, thread_);
    device_->AttachAudioBuffer(&buffer_);
  });
}

AudioDeviceModuleIOS::~AudioDeviceModuleIOS() {
  // Destroys the device on the thread its operations use, while the buffer and the thread member
  // still exist.
  thread_->sync([this] { device_.reset(); });
}

int32_t AudioDeviceModuleIOS::RegisterAudioCallback(
    std::shared_ptr<platform::rtc::AudioTransport> transport) {
  buffer_.RegisterAudioCallback(std::move(transport));
  return 0;
}

int32_t AudioDeviceModuleIOS::Init() {
  return onThread([this] { return device_->Init(); });
}
int32_t AudioDeviceModuleIOS::Terminate() {
  return onThread([this] { return device_->Terminate(); });
}
int32_t AudioDeviceModuleIOS::InitPlayout() {
  return onThread([this] { return device_->InitPlayout(); });
}
int32_t AudioDeviceModuleIOS::StartPlayout() {
  return onThread([this] { return device_->StartPlayout(); });
}
int32_t AudioDeviceModuleIOS::StopPlayout() {
  return onThread([this] { return device_->StopPlayout(); });
}
// The device keeps this state in an atomic, so it can be read without waiting for the thread.
bool AudioDeviceModuleIOS::Playing() const { return device_->Playing(); }
int32_t AudioDeviceModuleIOS::InitRecording() {
  return onThread([this] { return device_->InitRecording(); });
}
int32_t AudioDeviceModuleIOS::StartRecording() {
  return onThread([this] { return device_->StartRecording(); });
}
int32_t AudioDeviceModuleIOS::StopRecording() {
  return onThread([this] { return device_->StopRecording(); });
}
bool AudioDeviceModuleIOS::Recording() const { return device_->Recording(); }
// Backed by a plain bool, hence the hop.
bool AudioDeviceModuleIOS::PlayoutIsInitialized() const {
  return onThread([this] { return device_->PlayoutIsInitialized(); });
}
bool AudioDeviceModuleIOS::RecordingIsInitialized() const {
  return onThread([this] { return device_->RecordingIsInitialized(); });
}

int32_t AudioDeviceModuleIOS::StereoPlayoutIsAvailable(bool* available) const {
  return onThread([this, available] { return device_->StereoPlayoutIsAvailable(available); });
}

int32_t AudioDeviceModuleIOS::SetStereoPlayout(bool enable) {
  // Check and change share one task, so no other operation queued through this module falls
  // between them.
  return onThread([this, enable] {
    if (device_->PlayoutIsInitialized()) {
      logf(Level::Error, "unable to set stereo mode while playing side is initialized");
      return -1;
    }
    if (device_->SetStereoPlayout(enable) != 0) {
      logf(Level::Warning, "stereo playout is not supported");
      return -1;
    }
    // Reached only once the device has accepted the mode; a refusal leaves the buffer's channel
    // count as it was.
    buffer_.SetPlayoutChannels(enable ? 2 : 1);
    return 0;
  });
}

}  // namespace webrtc
