/*
 * Generates a sine tone and measures 16-bit audio in two ways: a peak taken over groups of frames
 * and an RMS level for one block. The tone and the peak meter carry state from call to call; the
 * RMS function has none.
 */
#include "platform/webrtc/audio_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace platform::rtc {

void ToneSource::fill(int samples, int channels, double volume, std::vector<int16_t>& pcm) {
  pcm.resize(size_t(std::max(0, samples) * std::max(1, channels)));
  const double amplitude = std::clamp(kFullVolumeAmplitude * volume, 0.0, 32767.0);
  // Cycles per sample: 440 Hz at 48000 Hz gives about 0.0092, so the phase wraps after some 109
  // samples.
  const double step = frequencyHz_ / sampleRateHz_;
  size_t at = 0;
  for (int i = 0; i < samples; ++i) {
    auto value = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * phase_)));
    for (int c = 0; c < channels; ++c) pcm[at++] = value;
    phase_ += step;
    if (phase_ >= 1) phase_ -= 1;
  }
}

void AudioLevelMeter::add(const int16_t* pcm, size_t count) {
  for (size_t i = 0; i < count; ++i) peak_ = std::max(peak_, std::abs(int(pcm[i])));
  if (++frames_ < kFramesPerLevel) return;
  // The magnitude of -32768 is 32768, one above the range.
  level_ = std::min(peak_, 32767);
  peak_ = 0;
  frames_ = 0;
}

void AudioLevelMeter::reset() { peak_ = frames_ = level_ = 0; }

int audioLevelDbov(const int16_t* pcm, size_t count) {
  if (count == 0) return 127;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(pcm[i]) * double(pcm[i]);
  double rms = std::sqrt(sum / double(count));
  // Also keeps zero away from the logarithm. An RMS of 3276.7, a tenth of full scale, gives 20.
  if (rms < 1) return 127;
  return std::clamp(int(std::lround(-20.0 * std::log10(rms / 32767.0))), 0, 127);
}

}  // namespace platform::rtc
