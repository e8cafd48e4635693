/*
 * Regroups audio blocks of varying length into 10 ms chunks and back, keeping the surplus of each
 * direction in its own vector. The chunk sizes are fixed at construction, so the device buffer's
 * rates and channel counts must be set before that.
 */
#include "webrtc/modules/audio_device/fine_audio_buffer.h"

#include <algorithm>

#include "webrtc/modules/audio_device/audio_device_buffer.h"

namespace webrtc {

FineAudioBuffer::FineAudioBuffer(AudioDeviceBuffer* buffer)
    : buffer_(buffer),
      playoutRate_(buffer->PlayoutSampleRate()),
      playoutChunk_(size_t(std::max(0, buffer->PlayoutSampleRate() / 100))),
      playoutChannels_(std::max<size_t>(1, buffer->PlayoutChannels())),
      recordChunk_(size_t(std::max(0, buffer->RecordingSampleRate() / 100))),
      recordChannels_(std::max<size_t>(1, buffer->RecordingChannels())) {
  // Room for the largest blocks without growing on the audio thread.
  playout_.reserve(playoutChunk_ * playoutChannels_ * 8);
  record_.reserve(recordChunk_ * recordChannels_ * 8);
}

void FineAudioBuffer::GetPlayoutData(int16_t* audio, size_t samples, int /*playoutDelayMs*/) {
  const size_t chunk = playoutChunk_ * playoutChannels_;
  // A rate below 100 Hz gives a chunk of 0, with which the loop below would never end.
  if (chunk == 0) {
    std::fill(audio, audio + samples, int16_t(0));
    return;
  }
  // At 48000 Hz mono a chunk is 480 samples: a first request for 512 fetches two chunks and leaves
  // 448 for the next request.
  while (playout_.size() < samples) {
    const size_t at = playout_.size();
    playout_.resize(at + chunk);
    buffer_->RequestPlayoutData(playoutChunk_, playout_.data() + at);
  }
  std::copy_n(playout_.begin(), samples, audio);
  playout_.erase(playout_.begin(), playout_.begin() + std::ptrdiff_t(samples));
}

void FineAudioBuffer::DeliverRecordedData(const int16_t* audio, size_t samples,
                                          int /*recordDelayMs*/) {
  const size_t chunk = recordChunk_ * recordChannels_;
  if (chunk == 0) return;
  record_.insert(record_.end(), audio, audio + samples);
  // Counting consumed samples lets the remainder move once, after the loop. With chunks of 480, a
  // stock of 1100 delivers two and keeps 140.
  size_t used = 0;
  while (record_.size() - used >= chunk) {
    buffer_->DeliverRecordedData(record_.data() + used, recordChunk_);
    used += chunk;
  }
  record_.erase(record_.begin(), record_.begin() + std::ptrdiff_t(used));
}

}  // namespace webrtc
