#pragma once

#include <cstdint>
#include <vector>

// Receives the PCM that the audio device taps (captured, played out or both mixed), as
// interleaved integer samples. Every method is optional.
class QueloRtcApiAudioRecordDelegate {
 public:
  virtual ~QueloRtcApiAudioRecordDelegate() = default;
  // bitDepth is in bytes per sample; type is the tap's RTCAudioFrameType.
  virtual void onAudioRecord(const std::vector<uint8_t>& data, int32_t sampleRate,
                             int32_t numOfChannels, int32_t bitDepth, uint32_t type) {
    (void)data, (void)sampleRate, (void)numOfChannels, (void)bitDepth, (void)type;
  }
  // The same with the capture time in milliseconds.
  virtual void onAudioRecord(const std::vector<uint8_t>& data, int32_t sampleRate,
                             int32_t numOfChannels, int32_t bitDepth, uint64_t timeStamp,
                             uint32_t type) {
    (void)data, (void)sampleRate, (void)numOfChannels, (void)bitDepth, (void)timeStamp, (void)type;
  }
};
