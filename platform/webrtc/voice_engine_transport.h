#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/pcm_resampler.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/webrtc/audio_device_module.h"

namespace platform::rtc {

// Interleaved samples at the engine's rate, passed between the audio device's threads and the
// media thread. Holds at most `capacity` samples: a reader that falls behind loses the oldest.
class PcmQueue {
 public:
  explicit PcmQueue(size_t capacity) : capacity_(capacity) {}
  void push(const int16_t* pcm, size_t count);
  // Takes `count` samples when that many are there.
  bool pop(size_t count, std::vector<int16_t>& out);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<int16_t> samples_;
  const size_t capacity_;
};

// A remote stream's decoded audio waiting to be played. Playing starts (and starts again after
// running dry) once kPrebufferMs are there, so that network jitter does not break the sound.
class PlayoutSource {
 public:
  static constexpr int kPrebufferMs = 40;
  PlayoutSource() = default;
  void push(const std::vector<int16_t>& pcm, int channels);
  // Adds `frames` mono frames of this source into `mix`; silence while it is filling up.
  void mixInto(std::vector<int32_t>& mix, size_t frames);

 private:
  std::mutex mutex_;
  std::deque<int16_t> mono_;
  bool playing_ = false;
};

// The voice engine's end of a factory's audio device: captured audio goes, as mono at the
// engine's rate, to every sending stream's queue; playout is the mix of every receiving stream,
// converted to the device's rate and channels. The device records while a stream sends and
// plays while a stream receives.
class VoiceEngineTransport : public AudioTransport,
                             public std::enable_shared_from_this<VoiceEngineTransport> {
 public:
  static constexpr int kEngineRateHz = 48000;

  static std::shared_ptr<VoiceEngineTransport> create(std::shared_ptr<AudioDeviceModule> device);
  ~VoiceEngineTransport() override;

  // Held by a sending stream while it exists: its captured audio.
  std::shared_ptr<PcmQueue> addCapture();
  // Held by a receiving stream while it exists: where its decoded audio goes.
  std::shared_ptr<PlayoutSource> addPlayout();

  void RecordedDataIsAvailable(const int16_t* audio, size_t samplesPerChannel, size_t channels,
                               int sampleRateHz) override;
  void NeedMorePlayData(size_t samplesPerChannel, size_t channels, int sampleRateHz,
                        int16_t* audio) override;

 private:
  explicit VoiceEngineTransport(std::shared_ptr<AudioDeviceModule> device);
  // Starts or stops the device's directions for the streams that are left.
  void update();
  template <typename T>
  static std::vector<std::shared_ptr<T>> live(std::vector<std::weak_ptr<T>>& list);
  // Lists `item` until the handle returned for it is let go, updating the device both times.
  template <typename T>
  std::shared_ptr<T> attach(std::vector<std::weak_ptr<T>>& list, std::shared_ptr<T> item);

  const std::shared_ptr<AudioDeviceModule> device_;
  // Starts and stops the device off the callers' threads (the device calls back into the
  // session's delegates).
  const std::shared_ptr<DispatchQueue> control_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<PcmQueue>> captures_;
  std::vector<std::weak_ptr<PlayoutSource>> playouts_;
  bool recording_ = false, playing_ = false;
  // Used on the device's threads only.
  PcmResampler captureResampler_, playoutResampler_;
  std::vector<int16_t> captureMono_, captureEngine_;
  std::vector<int32_t> mix_;
  std::vector<int16_t> playoutEngine_, playoutDevice_;
};

}  // namespace platform::rtc
