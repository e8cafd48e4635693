#pragma once

#include <memory>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/webrtc/audio_device_module.h"
#include "webrtc/modules/audio_device/audio_device_buffer.h"
#include "webrtc/sdk/audio/audio_device_ios.h"

namespace webrtc {

// The audio device module of a factory: its own device thread, the audio device buffer and the
// device. Every operation runs on the device thread and waits for it.
class AudioDeviceModuleIOS : public platform::rtc::AudioDeviceModule {
 public:
  explicit AudioDeviceModuleIOS(bool bypassVoiceProcessing = false);
  ~AudioDeviceModuleIOS() override;

  int32_t RegisterAudioCallback(std::shared_ptr<platform::rtc::AudioTransport> transport) override;
  int32_t Init() override;
  int32_t InitPlayout() override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t InitRecording() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t Terminate();
  bool PlayoutIsInitialized() const;
  bool RecordingIsInitialized() const;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  // Refused while playout is initialised; otherwise the buffer's playout channel count follows.
  int32_t SetStereoPlayout(bool enable) override;

  AudioDeviceIOS& device() { return *device_; }
  AudioDeviceBuffer& buffer() { return buffer_; }

 private:
  template <typename Call>
  auto onThread(Call call) const {
    decltype(call()) result{};
    thread_->sync([&] { result = call(); });
    return result;
  }

  const std::shared_ptr<platform::DispatchQueue> thread_;
  AudioDeviceBuffer buffer_;
  std::unique_ptr<AudioDeviceIOS> device_;
};

}  // namespace webrtc
