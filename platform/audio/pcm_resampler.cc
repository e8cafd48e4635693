/*
 * Changes the rate of 16-bit PCM through libswresample. resample checks its arguments and copies
 * blocks whose rates match; otherwise configure first supplies a context for the format. Nothing
 * here locks, so callers must not overlap calls on one object.
 */
#include "platform/audio/pcm_resampler.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

PcmResampler::~PcmResampler() { swr_free(&context_); }

bool PcmResampler::configure(int srcRate, int dstRate, int channels) {
  if (context_ && srcRate == srcRate_ && dstRate == dstRate_ && channels == channels_) return true;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* context = nullptr;
  if (swr_alloc_set_opts2(&context, &layout, AV_SAMPLE_FMT_S16, dstRate, &layout, AV_SAMPLE_FMT_S16,
                          srcRate, 0, nullptr) < 0 ||
      swr_init(context) < 0) {
    swr_free(&context);
    return false;
  }
  // The old context goes only once the new one is initialised, so a failure leaves it and its
  // recorded format usable together.
  swr_free(&context_);
  context_ = context;
  srcRate_ = srcRate;
  dstRate_ = dstRate;
  channels_ = channels;
  return true;
}

int PcmResampler::resample(const int16_t* src, int srcSamples, int srcRate, int channels,
                           int dstRate, int16_t* dst, size_t dstCapacity) {
  if (!src || !dst || srcSamples <= 0) return -1;
  if (srcRate < 1 || dstRate < 1 || (channels != 1 && channels != 2)) return -1;
  // Counts come in samples but swr_convert works in frames: 960 stereo samples are 480 frames, and
  // an odd trailing sample is dropped.
  const int frames = srcSamples / channels;
  const int capacityFrames = int(dstCapacity / size_t(channels));
  if (srcRate == dstRate) {
    const int copied = std::min(frames, capacityFrames) * channels;
    std::copy_n(src, copied, dst);
    return copied;
  }
  if (!configure(srcRate, dstRate, channels)) return -1;
  auto* out = reinterpret_cast<uint8_t*>(dst);
  const auto* in = reinterpret_cast<const uint8_t*>(src);
  const int converted = swr_convert(context_, &out, capacityFrames, &in, frames);
  return converted < 0 ? -1 : converted * channels;
}
