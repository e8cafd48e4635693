#pragma once

#include <cstddef>
#include <cstdint>

struct SwrContext;

// Converts blocks of interleaved 16-bit PCM from one rate to another, keeping the filter state
// from block to block while rate and channel count stay the same.
class PcmResampler {
 public:
  PcmResampler() = default;
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // Converts `srcSamples` samples (over all channels) at `srcRate` into at most `dstCapacity`
  // samples at `dstRate`: srcSamples × dstRate ÷ srcRate of them once the filter is primed.
  // Returns the samples written, or −1 for an empty or missing block, a rate below 1 or a
  // channel count other than 1 or 2 (the state is then left as it was).
  int resample(const int16_t* src, int srcSamples, int srcRate, int channels, int dstRate,
               int16_t* dst, size_t dstCapacity);

 private:
  bool configure(int srcRate, int dstRate, int channels);

  SwrContext* context_ = nullptr;  // owned; freed with swr_free
  int srcRate_ = 0, dstRate_ = 0, channels_ = 0;
};
