#pragma once

#include <memory>

#include "platform/audio/rtc_external_audio.h"
#include "webrtc/sdk/audio/audio_unit_imp.h"

namespace webrtc {

// An audio unit without platform audio: the application's record and player devices, obtained
// from the audio session, capture and play, driving the audio device through the clients this
// unit hands them.
class ExternalVoiceProcessingAudioUnit : public ExternalAudioUnitObserver, public AudioUnitImp {
 public:
  explicit ExternalVoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver* observer);
  ~ExternalVoiceProcessingAudioUnit() override;

  bool Init() override;
  bool Initialize(double sampleRate) override;
  bool ReInitialize(bool record, bool playout) override;
  bool Start() override;
  bool Stop() override;
  bool Uninitialize() override;
  bool StartUnitRecordOrPlay(bool record, bool playout) override;
  OSStatus Render(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                  uint32_t numFrames, AudioBufferList* ioData) override;

  OSStatus OnRecordData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                        uint32_t numFrames, AudioBufferList* ioData) override;
  OSStatus OnGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                            uint32_t numFrames, AudioBufferList* ioData) override;

 private:
  std::shared_ptr<RTCExternalAudioRecordClient> recordClient_;
  std::shared_ptr<RTCExternalAudioPlayerClient> playerClient_;
  std::shared_ptr<RTCExternalAudioRecordDevice> recordDevice_;
  std::shared_ptr<RTCExternalAudioPlayerDevice> playerDevice_;
};

}  // namespace webrtc
