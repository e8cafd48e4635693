#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

class AudioDeviceBuffer;

// Adapts the audio unit's block sizes to the 10 ms chunks of the audio device buffer: playout
// requests are served from what the last chunk left over, recorded blocks are cut into chunks
// and the rest kept for the next block.
class FineAudioBuffer {
 public:
  // `buffer` outlives this object; its rates and channel counts at construction size the chunks.
  explicit FineAudioBuffer(AudioDeviceBuffer* buffer);

  void ResetPlayout() { playout_.clear(); }
  void ResetRecord() { record_.clear(); }
  // Fills `audio` with `samples` interleaved samples (frames × playout channels).
  void GetPlayoutData(int16_t* audio, size_t samples, int playoutDelayMs);
  // Takes `samples` interleaved samples (frames × record channels).
  void DeliverRecordedData(const int16_t* audio, size_t samples, int recordDelayMs);

  int playoutSampleRate() const { return playoutRate_; }

 private:
  AudioDeviceBuffer* buffer_;
  const int playoutRate_;
  const size_t playoutChunk_;  // samples per channel in 10 ms
  const size_t playoutChannels_;
  const size_t recordChunk_;
  const size_t recordChannels_;
  std::vector<int16_t> playout_;
  std::vector<int16_t> record_;
};

}  // namespace webrtc
