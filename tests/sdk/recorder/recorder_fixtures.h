#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "sdk/capture/video_buffer.h"
#include "sdk/extension/quelo_plugins.h"
#include "sdk/recorder/qrtc_media_recorder.h"

namespace recorder_test {

// A folder of its own per test, removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the six X characters in place, hence the writable data pointer. If it fails
    // the path stays empty, which the recorder fixture tests for.
    std::string pattern = (std::filesystem::temp_directory_path() / "recorder-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    // The overload with an error code does not throw, as an exception leaving a destructor would
    // end the program.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Only joins the names; nothing is created.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An NV12 picture whose luma ramps with x and moves with the frame index.
inline std::shared_ptr<RtcPixelBuffer> patternPicture(int width, int height, int index) {
  auto buffer = capture::makeNV12Buffer(width, height);
  // Rows are found through the stride, which may be larger than the width. The pattern moves 4
  // steps per index and wraps at 256, so pictures 0 and 64 have the same luma. Chroma stays as the
  // buffer was created.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->data[size_t(y) * size_t(buffer->strideY) + size_t(x)] =
          uint8_t((x + index * 4) & 0xff);
  return buffer;
}

inline std::shared_ptr<RtcVideoFrame> frameAt(int index, int fps, int width = 720,
                                              int height = 1280) {
  // Multiplying before dividing keeps rounding from adding up: at 30 fps frame 1 is at 33,333 µs
  // and frame 30 at exactly 1,000,000.
  return RtcVideoFrame::frameWithPixelBuffer(patternPicture(width, height, index),
                                             {int64_t(index) * 1'000'000 / fps, 1'000'000, 1, 0});
}

// 20 ms of a 440 Hz tone, 16-bit mono at 48 kHz, chunk `index` of the stream.
inline RTCAudioData toneChunk(int index, int sampleRate = 48000) {
  const int samples = sampleRate / 50;
  std::vector<uint8_t> bytes(size_t(samples) * 2);
  for (int i = 0; i < samples; ++i) {
    // Counts from the start of the stream, so the wave continues across chunks when they are sent
    // in order without gaps.
    double t = double(index * samples + i) / sampleRate;
    // 12000 of 32767 is a peak of about 0.37 of full scale, comfortably above the 0.2 that the
    // five-second check asks for.
    auto value = int16_t(std::lround(12000 * std::sin(2 * M_PI * 440 * t)));
    // Low byte first, whatever the host's order: -2 is 0xFFFE and becomes FE, FF.
    bytes[size_t(i) * 2] = uint8_t(value & 0xff);
    bytes[size_t(i) * 2 + 1] = uint8_t((uint16_t(value) >> 8) & 0xff);
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// What a media file holds, read back with FFmpeg.
struct StreamSummary {
  AVCodecID codec = AV_CODEC_ID_NONE;
  // Taken from the container, and 0 if it states none.
  double durationSeconds = 0;
  int width = 0, height = 0;
  int sampleRate = 0, channels = 0;
  int decodedFrames = 0;       // video pictures
  int64_t decodedSamples = 0;  // audio samples per channel
  // Audio: sign changes per second of the first channel, twice the tone's frequency.
  double zeroCrossingsPerSecond = 0;
  // The largest absolute sample of the first channel, where 1.0 is full scale.
  double peak = 0;
};
struct FileSummary {
  // False if the file could not be opened or its streams not be identified; the lists are then
  // empty.
  bool opened = false;
  std::vector<StreamSummary> streams;
  // Returns the first stream of that type or null. The pointer refers to this object's list and is
  // valid only while the object lives and the list is unchanged.
  const StreamSummary* find(AVMediaType type) const {
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == type) return &streams[i];
    return nullptr;
  }
  // Runs parallel to the stream list: the same index means the same stream.
  std::vector<AVMediaType> types;
};

inline FileSummary readMediaFile(const std::string& path) {
  FileSummary summary;
  AVFormatContext* format = nullptr;
  // On failure FFmpeg frees the context itself, so there is nothing to close here; from the next
  // step on, each exit has to close it.
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return summary;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    return summary;
  }
  summary.opened = true;
  std::vector<AVCodecContext*> decoders;
  // The last sample is kept per stream, so a sign change between two decoded frames is counted
  // too.
  std::vector<float> previous(format->nb_streams, 0);
  std::vector<int64_t> crossings(format->nb_streams, 0);
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    StreamSummary s;
    s.codec = stream->codecpar->codec_id;
    // An unknown duration is a negative number in FFmpeg and becomes 0 here.
    s.durationSeconds =
        stream->duration > 0 ? double(stream->duration) * av_q2d(stream->time_base) : 0;
    s.width = stream->codecpar->width;
    s.height = stream->codecpar->height;
    s.sampleRate = stream->codecpar->sample_rate;
    s.channels = stream->codecpar->ch_layout.nb_channels;
    summary.streams.push_back(s);
    summary.types.push_back(stream->codecpar->codec_type);
    const AVCodec* codec = avcodec_find_decoder(s.codec);
    AVCodecContext* decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (decoder && (avcodec_parameters_to_context(decoder, stream->codecpar) < 0 ||
                    avcodec_open2(decoder, codec, nullptr) < 0)) {
      // Also sets the pointer to null. The empty entry is still added to the list, so that decoder
      // and stream indexes match; such a stream keeps its format data with zero decoded frames or
      // samples.
      avcodec_free_context(&decoder);
    }
    decoders.push_back(decoder);
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&](unsigned index) {
    // A packet can yield no frame, one or several, so this reads until the decoder has none left
    // for now.
    while (avcodec_receive_frame(decoders[index], frame) == 0) {
      StreamSummary& s = summary.streams[index];
      if (summary.types[index] == AVMEDIA_TYPE_VIDEO) {
        ++s.decodedFrames;
      } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
        // In planar float each channel has its own plane, so this measures the first channel only.
        // Audio in another sample format is not counted at all.
        const float* samples = reinterpret_cast<const float*>(frame->data[0]);
        for (int n = 0; n < frame->nb_samples; ++n) {
          // Zero counts as positive, so a wave that touches 0 on its way from positive to negative
          // gives one crossing, not two.
          if ((samples[n] >= 0) != (previous[index] >= 0)) ++crossings[index];
          previous[index] = samples[n];
          s.peak = std::max(s.peak, double(std::fabs(samples[n])));
        }
        s.decodedSamples += frame->nb_samples;
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    unsigned index = unsigned(packet->stream_index);
    if (index < decoders.size() && decoders[index] &&
        avcodec_send_packet(decoders[index], packet) >= 0)
      drain(index);
    // Each packet has to be released before the next read reuses it.
    av_packet_unref(packet);
  }
  for (unsigned i = 0; i < decoders.size(); ++i) {
    if (!decoders[i]) continue;
    // An empty packet tells the decoder that the input has ended, and it hands out the pictures it
    // held back for reordering. Without this the exact frame counts would come out short.
    avcodec_send_packet(decoders[i], nullptr);
    drain(i);
    StreamSummary& s = summary.streams[i];
    // Crossings divided by seconds: 4400 crossings in 240,000 samples at 48 kHz are 5 s, so 880
    // per second. The condition avoids dividing by zero for video and silent failures.
    if (s.decodedSamples > 0 && s.sampleRate > 0)
      s.zeroCrossingsPerSecond = double(crossings[i]) * s.sampleRate / double(s.decodedSamples);
    avcodec_free_context(&decoders[i]);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&format);
  return summary;
}

// Checks that the file holds five seconds of H.264 pictures of that size and of a 440 Hz tone
// in mono AAC at 48 kHz, each length within `tolerance` seconds; returns the video stream's
// summary for further checks (none when a stream is missing).
inline const StreamSummary* expectFiveSecondsOfPicturesAndTone(const FileSummary& file, int width,
                                                               int height, double tolerance) {
  EXPECT_TRUE(file.opened);
  EXPECT_EQ(file.streams.size(), 2u);
  const auto* video = file.find(AVMEDIA_TYPE_VIDEO);
  const auto* audio = file.find(AVMEDIA_TYPE_AUDIO);
  EXPECT_NE(video, nullptr) << "no video reached the recording";
  EXPECT_NE(audio, nullptr) << "no audio reached the recording";
  // The checks above do not end the function, so this return keeps a missing stream from being
  // dereferenced.
  if (!video || !audio) return nullptr;
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->width, width);
  EXPECT_EQ(video->height, height);
  EXPECT_NEAR(video->durationSeconds, 5.0, tolerance);
  EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(audio->sampleRate, 48000);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_NEAR(audio->durationSeconds, 5.0, tolerance);
  // Measures the length from decoded samples as well, independently of what the container claims.
  EXPECT_NEAR(double(audio->decodedSamples) / 48000, 5.0, tolerance);
  // The tone comes back: 440 Hz crosses zero 880 times a second.
  EXPECT_NEAR(audio->zeroCrossingsPerSecond, 880, 20);
  EXPECT_GT(audio->peak, 0.2);
  return video;
}

// The recorder's calls to the application, as they came.
class RecordingDelegate : public QRTCMediaRecorderDelegate {
 public:
  using Event = std::pair<QRTCMediaRecorderState, QRTCMediaRecorderError>;
  void qrtcMediaRecorder(QRTCMediaRecorder&, QRTCMediaRecorderState state,
                         QRTCMediaRecorderError error) override {
    // Needed because the test's thread polls these lists while the recorder may be adding to them.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(state, error);
  }
  void qrtcMediaRecorder(QRTCMediaRecorder&,
                         std::shared_ptr<QRTCMediaRecorderInfo> information) override {
    std::lock_guard<std::mutex> lock(mutex_);
    infos_.push_back(*information);
  }
  // Returns a copy, so callers can compare it without holding the lock.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<QRTCMediaRecorderInfo> infos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_;
  }
  bool saw(Event event) const {
    // Takes no lock of its own: events() locks, and a second lock of the same mutex on this thread
    // would deadlock.
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<QRTCMediaRecorderInfo> infos_;
};

// A video-process plug-in that remembers what the node gave it and, when asked to, answers
// each single-frame update with that frame as the "mixed" picture.
class FakeVideoProcess : public QueloRtcVideoProcessManager {
 public:
  void setupWithConfig(const QRTCVideoProcessConfig& config) override { this->config = config; }
  void processSampleBuffer(std::shared_ptr<RtcSampleBuffer>) override {}
  void setProcessListener(std::weak_ptr<QueloRtcVideoProcessManagerListener>) override {}
  void enableWatermark(bool, const QRTCWatermarkParams&) override {}
  bool watermarkEnabled() const override { return false; }
  // Keeps each switch in order, so a test can tell one "on" from a repeated one, but only the
  // latest parameters.
  void enableVideoStreamMix(bool enabled,
                            std::shared_ptr<const QRTCVideoRecordParam> param) override {
    std::lock_guard<std::mutex> lock(mutex);
    mixSwitches.push_back(enabled);
    mixParam = param;
  }
  void setStreamMixBufferListener(
      std::weak_ptr<QueloRtcVideoStreamMixBufferListener> listener) override {
    this->listener = listener;
  }
  void updateVideoFrame(std::shared_ptr<RtcVideoFrame> frame, uint64_t index) override {
    {
      // The inner block releases the lock before the listener is called. A listener that calls
      // back into this object would otherwise wait for itself.
      std::lock_guard<std::mutex> lock(mutex);
      singleUpdates.emplace_back(frame, index);
    }
    if (!echo) return;
    // The listener is held weakly; if it is already gone the frame is remembered but not answered.
    if (auto target = listener.lock()) {
      auto sample = std::make_shared<RtcSampleBuffer>();
      // The answer shares the input's pixel buffer and keeps its time, so a test can recognise the
      // frame by pointer.
      sample->imageBuffer = frame->pixelBuffer;
      sample->presentationTime = frame->time;
      target->qrtcVideoProcessManagerStreamMix(*this, sample);
    }
  }
  void updateVideoFrames(const std::vector<std::shared_ptr<RtcVideoFrame>>& frames,
                         const std::vector<RtcRect>& layouts) override {
    std::lock_guard<std::mutex> lock(mutex);
    fullUpdates.emplace_back(frames, layouts);
  }

  // Public so that tests can take it while they read the recorded calls below.
  std::mutex mutex;
  // Off by default: updates are then only recorded.
  bool echo = false;
  QRTCVideoProcessConfig config;
  std::vector<bool> mixSwitches;
  std::shared_ptr<const QRTCVideoRecordParam> mixParam;
  std::weak_ptr<QueloRtcVideoStreamMixBufferListener> listener;
  std::vector<std::pair<std::shared_ptr<RtcVideoFrame>, uint64_t>> singleUpdates;
  std::vector<std::pair<std::vector<std::shared_ptr<RtcVideoFrame>>, std::vector<RtcRect>>>
      fullUpdates;
};

}  // namespace recorder_test
