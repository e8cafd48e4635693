#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/webrtc/audio_device_module.h"

namespace webrtc {

using platform::rtc::AudioTransport;

// Carries audio between the device and the voice engine at the device's rates and channel
// counts. Without a registered transport, captured audio is dropped and playout is silence.
class AudioDeviceBuffer {
 public:
  void RegisterAudioCallback(std::shared_ptr<AudioTransport> transport);

  void SetRecordingSampleRate(int hz) { recordRate_.store(hz); }
  void SetPlayoutSampleRate(int hz) { playoutRate_.store(hz); }
  void SetRecordingChannels(size_t channels) { recordChannels_.store(channels); }
  void SetPlayoutChannels(size_t channels) { playoutChannels_.store(channels); }
  int RecordingSampleRate() const { return recordRate_.load(); }
  int PlayoutSampleRate() const { return playoutRate_.load(); }
  size_t RecordingChannels() const { return recordChannels_.load(); }
  size_t PlayoutChannels() const { return playoutChannels_.load(); }

  // One 10 ms chunk of captured audio at the recording rate and channel count.
  void DeliverRecordedData(const int16_t* audio, size_t samplesPerChannel);
  // One 10 ms chunk to play at the playout rate and channel count.
  void RequestPlayoutData(size_t samplesPerChannel, int16_t* audio);

 private:
  std::shared_ptr<AudioTransport> transport() const;

  mutable std::mutex mutex_;
  std::shared_ptr<AudioTransport> transport_;
  std::atomic<int> recordRate_{0}, playoutRate_{0};
  std::atomic<size_t> recordChannels_{1}, playoutChannels_{1};
};

}  // namespace webrtc
