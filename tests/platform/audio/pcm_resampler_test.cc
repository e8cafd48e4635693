// The PCM resampler of the raw-audio taps and the audio device: refusals, capacity, and a tone
// that stays the same tone across block boundaries.
#include "platform/audio/pcm_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Builds interleaved frames with the same sample in each channel. startFrame sets the phase, so
// consecutive blocks join into one unbroken sine: at 44100 Hz the second 441-frame block starts at
// t = 0.01 s, where the first one ended.
std::vector<int16_t> tone(double frequency, int rate, int channels, size_t frames,
                          size_t startFrame) {
  std::vector<int16_t> out;
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(startFrame + i) / rate;
    const auto s = int16_t(std::lround(10000 * std::sin(2 * M_PI * frequency * t)));
    out.insert(out.end(), size_t(channels), s);
  }
  return out;
}

// Rising zero crossings of one channel, as a frequency.
double measuredFrequency(const std::vector<int16_t>& samples, int channels, int rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  // Starts at the second frame, since each step compares a frame with the one before it, and looks
  // at a single channel.
  for (size_t i = size_t(channels); i < samples.size(); i += size_t(channels)) {
    if (samples[i - size_t(channels)] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i / size_t(channels);
      last = i / size_t(channels);
      ++crossings;
    }
  }
  // One crossing bounds no period, and first would equal last in the division below.
  if (crossings < 2) return 0;
  // n crossings enclose n - 1 periods: crossings at frames 48, 96 and 144 at 48000 Hz give 2 *
  // 48000 / 96 = 1000 Hz.
  return double(crossings - 1) * rate / double(last - first);
}

TEST(AudioSessionExtResampler, ToneSurvivesBlockwiseResampling) {
  struct Case {
    int srcRate, dstRate, channels;
  };
  const Case cases[] = {{44100, 48000, 1}, {16000, 48000, 1}, {48000, 16000, 2}, {32000, 44100, 2}};
  for (const auto& c : cases) {
    // Kept for all blocks of a case, so that state carried from block to block is part of what is
    // tested.
    PcmResampler resampler;
    const size_t srcFrames = size_t(c.srcRate / 100);
    const size_t dstFrames = size_t(c.dstRate / 100);
    const size_t blocks = 50;
    std::vector<int16_t> out;
    for (size_t block = 0; block < blocks; ++block) {
      const auto in = tone(1000, c.srcRate, c.channels, srcFrames, block * srcFrames);
      std::vector<int16_t> dst(dstFrames * size_t(c.channels), 0);
      const int written = resampler.resample(in.data(), int(in.size()), c.srcRate, c.channels,
                                             c.dstRate, dst.data(), dst.size());
      // Must stop here on failure: a negative count would give the insert below a reversed range.
      ASSERT_GE(written, 0) << c.srcRate << " to " << c.dstRate;
      out.insert(out.end(), dst.begin(), dst.begin() + written);
    }
    // Only the filter's start-up delay is missing from what came out.
    EXPECT_GT(out.size(), (blocks - 1) * dstFrames * size_t(c.channels))
        << c.srcRate << " to " << c.dstRate;
    // Skips the first fifth, about 0.1 s, so the start-up does not disturb the frequency or the
    // peak. An odd offset in stereo does no harm, as both channels carry the same tone.
    const std::vector<int16_t> steady(out.begin() + ptrdiff_t(out.size() / 5), out.end());
    EXPECT_NEAR(measuredFrequency(steady, c.channels, c.dstRate), 1000, 5)
        << c.srcRate << " to " << c.dstRate;
    int16_t peak = 0;
    for (int16_t s : steady) peak = std::max<int16_t>(peak, int16_t(std::abs(s)));
    EXPECT_NEAR(peak, 10000, 800) << c.srcRate << " to " << c.dstRate;
  }
}

TEST(AudioSessionExtResampler, EqualRatesCopyWithinTheCapacity) {
  PcmResampler resampler;
  const std::vector<int16_t> in{1, 2, 3, 4, 5, 6};
  std::vector<int16_t> out(4, 0);
  // Length, capacity and result count samples, not frames: three stereo frames come in, two fit,
  // and the third is cut.
  EXPECT_EQ(resampler.resample(in.data(), 6, 48000, 2, 48000, out.data(), out.size()), 4);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4}));
}

TEST(AudioSessionExtResampler, OutputNeverExceedsTheCapacity) {
  PcmResampler resampler;
  const std::vector<int16_t> in(441, 1000);
  // The buffer is larger than the 100 samples announced below. A full block would give about 480,
  // so an overrun lands on the 7s, where it can be seen, and not outside the vector.
  std::vector<int16_t> out(500, 7);
  for (int block = 0; block < 3; ++block) {
    const int written = resampler.resample(in.data(), 441, 44100, 1, 48000, out.data(), 100);
    EXPECT_LE(written, 100);
    for (size_t i = 100; i < out.size(); ++i) ASSERT_EQ(out[i], 7) << "written past capacity";
  }
}

TEST(AudioSessionExtResampler, RefusesWhatItCannotConvert) {
  struct Case {
    const char* name;
    bool nullSource, nullDestination;
    int samples, srcRate, channels, dstRate;
  };
  // Each row spoils one argument and leaves the others usable; three channels come with three
  // samples, a whole frame, so only the channel count can be the reason.
  const Case refused[] = {
      {"empty block", false, false, 0, 48000, 1, 44100},
      {"no source", true, false, 1, 48000, 1, 44100},
      {"no destination", false, true, 1, 48000, 1, 44100},
      {"source rate 0", false, false, 1, 0, 1, 44100},
      {"destination rate 0", false, false, 1, 48000, 1, 0},
      {"three channels", false, false, 3, 48000, 3, 44100},
  };
  PcmResampler resampler;
  const int16_t sample[3] = {1, 2, 3};
  int16_t dst[8] = {};
  for (const auto& c : refused) {
    EXPECT_EQ(resampler.resample(c.nullSource ? nullptr : sample, c.samples, c.srcRate, c.channels,
                                 c.dstRate, c.nullDestination ? nullptr : dst, 8),
              -1)
        << c.name;
  }
}

}  // namespace
