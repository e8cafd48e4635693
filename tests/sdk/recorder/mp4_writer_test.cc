/*
 * Tests the MP4 writer alone, without a recorder around it. The order it requires is create, add
 * at most one input of a kind, start, append, then finish or cancel; calls outside that order must
 * return false. Appending does not wait for the encoder, so a full queue refuses samples and
 * counts them. Finished files are read back to check that what was accepted is what was stored.
 */
#include "sdk/recorder/mp4_writer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/sdk/recorder/recorder_fixtures.h"
#include "tests/support/wait.h"

using platform::test::waitUntil;
using recorder::Mp4Writer;
using recorder_test::patternPicture;

namespace {
// Returns a started 720p writer, using one capacity for both queue limits. If creation fails it
// marks the test failed and returns null, so callers still have to check the pointer.
std::shared_ptr<Mp4Writer> videoWriter(const std::string& path, size_t capacity) {
  std::string error;
  auto writer = Mp4Writer::create(path, &error, capacity, capacity);
  EXPECT_TRUE(writer) << error;
  if (!writer) return nullptr;
  EXPECT_TRUE(writer->addVideoInput({1280, 720, 2'000'000, 30}));
  EXPECT_FALSE(writer->addVideoInput({640, 360, 1'000'000, 30})) << "one input of a kind";
  EXPECT_TRUE(writer->startWriting()) << writer->error();
  return writer;
}

// Turns the completion callback into a blocking call. It returns false if the writer refuses to
// finish or 30 seconds pass; the flag is atomic because the callback may run on another thread.
bool finish(Mp4Writer& writer) {
  std::atomic<bool> done{false};
  if (!writer.finishWriting([&] { done = true; })) return false;
  return waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
}
}  // namespace

TEST(RecorderMp4Writer, FullQueueDropsAndCountsWithoutWaiting) {
  recorder_test::ScratchDirectory scratch;
  auto writer = videoWriter(scratch.file("burst.mp4"), 2);
  ASSERT_TRUE(writer);
  auto picture = patternPicture(1280, 720, 0);
  // A burst far faster than 720p frames encode: the queue takes two and turns the rest away.
  int taken = 0, refused = 0;
  // The same picture is appended each time, with times 33,333 µs apart, so making pictures does
  // not slow the burst.
  for (int i = 0; i < 40; ++i) {
    if (writer->appendVideo({picture, int64_t(i) * 33'333})) {
      ++taken;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(writer->droppedSampleCount(), uint64_t(refused));
  ASSERT_TRUE(finish(*writer));
  EXPECT_EQ(writer->status(), Mp4Writer::Status::Completed);
  auto file = recorder_test::readMediaFile(scratch.file("burst.mp4"));
  ASSERT_NE(file.find(AVMEDIA_TYPE_VIDEO), nullptr);
  // Each accepted picture has to be in the file: a sample may be refused on entry but not lost
  // later.
  EXPECT_EQ(file.find(AVMEDIA_TYPE_VIDEO)->decodedFrames, taken);
}

TEST(RecorderMp4Writer, TakesSamplesOnlyWhileWriting) {
  recorder_test::ScratchDirectory scratch;
  std::string error;
  auto writer = Mp4Writer::create(scratch.file("late.mp4"), &error);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->addVideoInput({64, 64, 100'000, 25}));
  auto picture = patternPicture(64, 64, 0);
  EXPECT_FALSE(writer->appendVideo({picture, 0})) << "before writing starts";
  ASSERT_TRUE(writer->startWriting());
  EXPECT_FALSE(writer->addAudioInput({1, 48000, 64000})) << "inputs are fixed once writing";
  EXPECT_TRUE(writer->appendVideo({picture, 0}));
  ASSERT_TRUE(finish(*writer));
  EXPECT_FALSE(writer->appendVideo({picture, 40'000})) << "after the file is finished";
  EXPECT_FALSE(writer->finishWriting([] {})) << "finished once";
  // Refusals before the start and after the end are not drops; the counter stands for a full queue
  // only.
  EXPECT_EQ(writer->droppedSampleCount(), 0u);
}

TEST(RecorderMp4Writer, CancelledFileIsRemoved) {
  recorder_test::ScratchDirectory scratch;
  const std::string path = scratch.file("cancelled.mp4");
  auto writer = videoWriter(path, 4);
  ASSERT_TRUE(writer);
  // The file exists as soon as writing starts, so the check at the end proves a removal.
  EXPECT_TRUE(std::filesystem::exists(path));
  writer->appendVideo({patternPicture(1280, 720, 0), 0});
  writer->cancelWriting();
  EXPECT_EQ(writer->status(), Mp4Writer::Status::Cancelled);
  EXPECT_FALSE(writer->finishWriting([] {}));
  // The removal is checked only after the writer is gone, when nothing can still hold the file
  // open.
  writer.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RecorderMp4Writer, AudioOfAnyRateAndWidthBecomesTheTrackFormat) {
  struct Case {
    const char* name;
    recorder::PcmFormat input;
  };
  // The track is mono at 48 kHz in each row, so the rows cover a plain pass, a downmix with a
  // higher rate, and a wider sample with an uneven rate ratio.
  const Case cases[] = {
      {"16-bit mono at the track's rate", {48000, 1, 2}},
      {"16-bit stereo at 16 kHz", {16000, 2, 2}},
      {"32-bit mono at 44.1 kHz", {44100, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_test::ScratchDirectory scratch;
    std::string error;
    auto writer = Mp4Writer::create(scratch.file("tone.m4a"), &error);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->addAudioInput({1, 48000, 64 * 1024}));
    ASSERT_TRUE(writer->startWriting()) << writer->error();
    // 20 ms per chunk: 320 samples at 16 kHz, 882 at 44.1 kHz.
    const int chunkSamples = c.input.sampleRate / 50;
    for (int chunk = 0; chunk < 50; ++chunk) {  // one second
      std::vector<uint8_t> pcm(size_t(chunkSamples * c.input.channels * c.input.bytesPerSample));
      for (int i = 0; i < chunkSamples; ++i) {
        // Time runs on from the start of the stream. A chunk holds 8.8 periods of the tone, so
        // restarting at zero would make a jump at each boundary and add false zero crossings.
        double t = double(chunk * chunkSamples + i) / c.input.sampleRate;
        double value = 0.4 * std::sin(2 * M_PI * 440 * t);
        for (int ch = 0; ch < c.input.channels; ++ch) {
          // Channels are interleaved: at 16 kHz stereo, sample 1 of channel 1 starts at byte (1 ×
          // 2 + 1) × 2 = 6.
          uint8_t* at = &pcm[size_t((i * c.input.channels + ch) * c.input.bytesPerSample)];
          if (c.input.bytesPerSample == 2) {
            auto s = int16_t(std::lround(value * 32767));
            std::memcpy(at, &s, 2);
          } else {
            auto s = int32_t(std::lround(value * 2147483647.0));
            std::memcpy(at, &s, 4);
          }
        }
      }
      ASSERT_TRUE(waitUntil([&] { return writer->isReadyForMoreAudio(); }));
      ASSERT_TRUE(writer->appendAudio(
          {std::make_shared<const std::vector<uint8_t>>(std::move(pcm)), c.input}));
    }
    ASSERT_TRUE(finish(*writer));
    auto file = recorder_test::readMediaFile(scratch.file("tone.m4a"));
    const auto* audio = file.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 1);
    // The tolerance leaves room for the encoder's padding and whole AAC frames.
    EXPECT_NEAR(double(audio->decodedSamples) / 48000, 1.0, 0.05);
    // Two crossings per period give 880. Had 16 kHz input been taken for 48 kHz, the tone would be
    // three times as high, with about 2640.
    EXPECT_NEAR(audio->zeroCrossingsPerSecond, 880, 25);
  }
}
