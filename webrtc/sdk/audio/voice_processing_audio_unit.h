#pragma once

#include <chrono>
#include <memory>

#include "webrtc/sdk/audio/audio_unit_backend.h"
#include "webrtc/sdk/audio/audio_unit_imp.h"

namespace webrtc {

// The platform's I/O audio unit: voice processing, or plain remote I/O for stereo playout.
class VoiceProcessingAudioUnit : public AudioUnitImp {
 public:
  VoiceProcessingAudioUnit(bool bypassVoiceProcessing, VoiceProcessingAudioUnitObserver* observer);
  ~VoiceProcessingAudioUnit() override;

  bool Init() override;
  bool Initialize(double sampleRate) override;
  bool ReInitialize(bool record, bool playout) override;
  bool Start() override;
  bool Stop() override;
  bool Uninitialize() override;
  bool StartUnitRecordOrPlay(bool record, bool playout) override;
  OSStatus Render(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                  uint32_t numFrames, AudioBufferList* ioData) override;

  // True when "QRTC.AudioDevice.PlayStereo" is exactly "Enabled".
  static bool playStereoEnabled();
  // The pause between initialisation attempts (100 ms); tests that fail every attempt set 0.
  void setInitializeRetryDelay(std::chrono::milliseconds delay) { initializeRetryDelay_ = delay; }

 private:
  bool setProperty(uint32_t id, uint32_t scope, uint32_t element, uint32_t value,
                   const char* failure, bool dispose);
  OSStatus readAutomaticGain(uint32_t* enabled);
  void checkAutomaticGain();
  void DisposeAudioUnit();

  const bool bypassVoiceProcessing_;
  std::unique_ptr<PlatformAudioUnit> unit_;
  std::chrono::milliseconds initializeRetryDelay_{100};
};

}  // namespace webrtc
