#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/rtc_audio_types.h"

namespace webrtc {

// Property ids, scopes and elements of the platform audio unit.
inline constexpr uint32_t kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr uint32_t kAudioUnitProperty_ShouldAllocateBuffer = 51;
inline constexpr uint32_t kAudioOutputUnitProperty_SetInputCallback = 2005;
inline constexpr uint32_t kAudioUnitProperty_StreamFormat = 8;
inline constexpr uint32_t kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr uint32_t kAUVoiceIOProperty_BypassVoiceProcessing = 2100;
inline constexpr uint32_t kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101;
inline constexpr uint32_t kAudioUnitScope_Global = 0;
inline constexpr uint32_t kAudioUnitScope_Input = 1;
inline constexpr uint32_t kAudioUnitScope_Output = 2;
inline constexpr uint32_t kInputBus = 1;
inline constexpr uint32_t kOutputBus = 0;

// One instance of the platform's I/O audio unit: properties, then initialise, start and stop.
// Its input callback (captured audio is ready; pull it with Render) and render callback (fill
// the list with audio to play) run on the instance's own real-time thread while started.
class PlatformAudioUnit {
 public:
  using Callback =
      std::function<OSStatus(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                             uint32_t numFrames, AudioBufferList* ioData)>;
  virtual ~PlatformAudioUnit() = default;
  virtual OSStatus SetProperty(uint32_t id, uint32_t scope, uint32_t element, uint32_t value) = 0;
  virtual OSStatus GetProperty(uint32_t id, uint32_t scope, uint32_t element, uint32_t* value) = 0;
  virtual OSStatus SetStreamFormat(uint32_t scope, uint32_t element,
                                   const AudioStreamBasicDescription& format) = 0;
  // kAudioOutputUnitProperty_SetInputCallback or kAudioUnitProperty_SetRenderCallback.
  virtual OSStatus SetCallback(uint32_t id, uint32_t scope, uint32_t element,
                               Callback callback) = 0;
  virtual OSStatus Initialize() = 0;
  virtual OSStatus Uninitialize() = 0;
  virtual OSStatus Start() = 0;
  // Returns once no callback runs any more.
  virtual OSStatus Stop() = 0;
  // Copies the captured block into the list (from inside the input callback).
  virtual OSStatus Render(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                          uint32_t numFrames, AudioBufferList* ioData) = 0;
};

// Makes platform audio unit instances: the system's audio server, or a fake in tests. One is
// installed for the process; without one no unit can be made.
class AudioUnitBackend {
 public:
  virtual ~AudioUnitBackend() = default;
  // A new instance of the described component, or null with a non-zero status.
  virtual std::unique_ptr<PlatformAudioUnit> NewInstance(const AudioComponentDescription& desc,
                                                         OSStatus* status) = 0;

  static std::shared_ptr<AudioUnitBackend> current();
  static void install(std::shared_ptr<AudioUnitBackend> backend);
};

}  // namespace webrtc
