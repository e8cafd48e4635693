#pragma once

// Measures of decoded audio for tests: what tone it carries and how loud it is.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/webrtc/media_track.h"

namespace webrtc_test {

// The first channel's samples from sample `skip` (per channel) on.
inline std::vector<int16_t> firstChannel(const std::vector<int16_t>& interleaved, int channels,
                                         size_t skip = 0) {
  std::vector<int16_t> out;
  const size_t step = size_t(std::max(channels, 1));
  for (size_t i = skip * step; i < interleaved.size(); i += step) out.push_back(interleaved[i]);
  return out;
}

// The frequency of a tone from its rising zero crossings.
inline double dominantFrequency(const std::vector<int16_t>& pcm, int sampleRateHz) {
  size_t first = 0, last = 0;
  int crossings = 0;
  for (size_t i = 1; i < pcm.size(); ++i)
    if (pcm[i - 1] < 0 && pcm[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  if (crossings < 2) return 0;
  return double(crossings - 1) * sampleRateHz / double(last - first);
}

inline int peak(const std::vector<int16_t>& pcm) {
  int p = 0;
  for (int16_t s : pcm) p = std::max(p, std::abs(int(s)));
  return p;
}

// Keeps the decoded samples of a remote audio track.
class RecordingAudioSink : public platform::rtc::AudioFrameSink {
 public:
  void onAudioFrame(const int16_t* pcm, int samplesPerChannel, int sampleRateHz,
                    int channels) override {
    std::lock_guard<std::mutex> l(mutex_);
    rate_ = sampleRateHz;
    channels_ = channels;
    samples_.insert(samples_.end(), pcm, pcm + samplesPerChannel * channels);
  }
  // Seconds of audio received so far.
  double seconds() {
    std::lock_guard<std::mutex> l(mutex_);
    return rate_ ? double(samples_.size()) / channels_ / rate_ : 0;
  }
  // The first channel of the last `seconds` received.
  std::vector<int16_t> last(double seconds) {
    std::lock_guard<std::mutex> l(mutex_);
    auto mono = firstChannel(samples_, channels_);
    size_t keep = std::min(mono.size(), size_t(seconds * rate_));
    return std::vector<int16_t>(mono.end() - long(keep), mono.end());
  }
  int channels() {
    std::lock_guard<std::mutex> l(mutex_);
    return channels_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  int rate_ = 0, channels_ = 1;
};

}  // namespace webrtc_test
