#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::rtc {

// The voice engine's end of an audio device: captured chunks come in, chunks to play go out.
// Called on the device's real-time threads.
class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  virtual void RecordedDataIsAvailable(const int16_t* audio, size_t samplesPerChannel,
                                       size_t channels, int sampleRateHz) = 0;
  // Fills `audio` with samplesPerChannel × channels interleaved samples.
  virtual void NeedMorePlayData(size_t samplesPerChannel, size_t channels, int sampleRateHz,
                                int16_t* audio) = 0;
};

// The audio device that a factory's connections record from and play out to. The engine asks
// for recording while it sends audio and for playout while it receives audio.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;
  virtual int32_t RegisterAudioCallback(std::shared_ptr<AudioTransport> transport) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t InitPlayout() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t InitRecording() = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  // Stereo playout: a device that cannot play it keeps to mono.
  virtual int32_t StereoPlayoutIsAvailable(bool* available) const {
    *available = false;
    return 0;
  }
  virtual int32_t SetStereoPlayout(bool enable) { return enable ? -1 : 0; }
};

}  // namespace platform::rtc
