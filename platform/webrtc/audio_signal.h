#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::rtc {

// The microphone of a synthetic source: a sine tone, phase-continuous from frame to frame, so
// that a receiver can check what it decodes (frequency and level).
class ToneSource {
 public:
  static constexpr double kFrequencyHz = 440.0;
  static constexpr double kFullVolumeAmplitude = 8000.0;

  explicit ToneSource(int sampleRateHz, double frequencyHz = kFrequencyHz)
      : sampleRateHz_(sampleRateHz), frequencyHz_(frequencyHz) {}
  // One frame of `samples` per channel, the same on every channel; `volume` scales the
  // amplitude (1: kFullVolumeAmplitude), 0 gives silence.
  void fill(int samples, int channels, double volume, std::vector<int16_t>& pcm);

 private:
  int sampleRateHz_;
  double frequencyHz_;
  double phase_ = 0;  // in cycles, 0 to 1
};

// The level of a signal as the legacy statistics carry it: the largest absolute sample
// (0 to 32767) over the last kFramesPerLevel frames.
class AudioLevelMeter {
 public:
  static constexpr int kFramesPerLevel = 5;

  void add(const int16_t* pcm, size_t count);
  void add(const std::vector<int16_t>& pcm) { add(pcm.data(), pcm.size()); }
  int level() const { return level_; }
  void reset();

 private:
  int peak_ = 0, frames_ = 0, level_ = 0;
};

// The RMS level of a frame in -dBov (0 loudest, 127 silence), as the audio-level header
// extension carries it.
int audioLevelDbov(const int16_t* pcm, size_t count);

}  // namespace platform::rtc
