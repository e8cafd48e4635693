/*
 * Passes audio chunks between the device and a registered transport, adding the current rate and
 * channel count to each call. The mutex guards only the transport pointer; the rates and counts
 * are independent atomics.
 */
#include "webrtc/modules/audio_device/audio_device_buffer.h"

#include <algorithm>

namespace webrtc {

void AudioDeviceBuffer::RegisterAudioCallback(std::shared_ptr<AudioTransport> transport) {
  std::lock_guard lock(mutex_);
  transport_ = std::move(transport);
}

std::shared_ptr<AudioTransport> AudioDeviceBuffer::transport() const {
  std::lock_guard lock(mutex_);
  return transport_;
}

void AudioDeviceBuffer::DeliverRecordedData(const int16_t* audio, size_t samplesPerChannel) {
  // The local shared_ptr keeps the transport alive during the call. The mutex is already released,
  // so the callback may register another transport without deadlock.
  if (auto t = transport()) {
    t->RecordedDataIsAvailable(audio, samplesPerChannel, RecordingChannels(),
                               RecordingSampleRate());
  }
}

void AudioDeviceBuffer::RequestPlayoutData(size_t samplesPerChannel, int16_t* audio) {
  const size_t channels = PlayoutChannels();
  if (auto t = transport()) {
    t->NeedMorePlayData(samplesPerChannel, channels, PlayoutSampleRate(), audio);
  } else {
    std::fill(audio, audio + samplesPerChannel * channels, int16_t(0));
  }
}

}  // namespace webrtc
