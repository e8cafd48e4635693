#pragma once

#include <cstdint>

#include "platform/audio/rtc_audio_types.h"

namespace webrtc {

// What an audio unit calls on the audio device: captured audio is ready, or audio to play is
// wanted. Called on the unit's I/O thread (or an external device's thread).
class VoiceProcessingAudioUnitObserver {
 public:
  virtual ~VoiceProcessingAudioUnitObserver() = default;
  virtual OSStatus OnDeliverRecordedData(uint32_t* flags, const AudioTimeStamp* time,
                                         uint32_t busNumber, uint32_t numFrames,
                                         AudioBufferList* ioData) = 0;
  virtual OSStatus OnGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                                    uint32_t numFrames, AudioBufferList* ioData) = 0;
};

// The audio unit that the audio device drives: set up with only the wanted directions, started
// and stopped as a whole.
class AudioUnitImp {
 public:
  enum State : int { kInitRequired = 0, kUninitialized = 1, kInitialized = 2, kStarted = 3 };
  static constexpr uint32_t kBytesPerSample = 2;

  explicit AudioUnitImp(VoiceProcessingAudioUnitObserver* observer) : observer_(observer) {}
  virtual ~AudioUnitImp() = default;
  AudioUnitImp(const AudioUnitImp&) = delete;
  AudioUnitImp& operator=(const AudioUnitImp&) = delete;

  virtual bool Init() = 0;
  State GetState() const { return state_; }
  virtual bool Initialize(double sampleRate) = 0;
  virtual bool ReInitialize(bool record, bool playout) = 0;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual bool Uninitialize() = 0;
  // (Re)starts the unit with input enabled for `record` and output for `playout`.
  virtual bool StartUnitRecordOrPlay(bool record, bool playout) = 0;
  // 16-bit mono PCM at the unit's rate.
  virtual AudioStreamBasicDescription GetFormat() const { return pcm16Format(sampleRate_, 1); }
  virtual OSStatus Render(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNumber,
                          uint32_t numFrames, AudioBufferList* ioData) = 0;

  bool recordStarted() const { return recordStarted_; }
  bool playStarted() const { return playStarted_; }
  double sampleRate() const { return sampleRate_; }

 protected:
  // The log line both units write when asked to (re)start.
  void logStartUnitRecordOrPlay(bool record, bool playout) const;

  VoiceProcessingAudioUnitObserver* observer_;
  State state_ = kInitRequired;
  bool recordStarted_ = false;
  bool playStarted_ = false;
  double sampleRate_ = 48000.0;
};

}  // namespace webrtc
