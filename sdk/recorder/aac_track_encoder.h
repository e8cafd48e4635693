#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/recorder/track_encoder.h"

struct SwrContext;
struct AVAudioFifo;

namespace recorder {

struct AudioOutputSettings {
  int channels = 0;
  int sampleRate = 0;
  int64_t bitRate = 0;  // bits per second
};

// Interleaved integer PCM as the audio device delivers it.
struct PcmFormat {
  int sampleRate = 0;
  int channels = 0;
  int bytesPerSample = 0;  // 2 or 4

  bool operator==(const PcmFormat&) const = default;
};

// AAC through FFmpeg's own encoder. PCM of any rate and channel count is resampled to the
// output's and cut into the encoder's frames; the track's time runs on the samples encoded.
class AacTrackEncoder {
 public:
  static std::unique_ptr<AacTrackEncoder> create(const AudioOutputSettings& settings,
                                                 bool globalHeader, std::string* error);
  ~AacTrackEncoder();

  const AVCodecContext& codecContext() const { return *encoder_; }
  AVRational timeBase() const { return encoder_->time_base; }
  // PCM in a format that cannot be read (bit depth, rate or channels out of range) is skipped
  // (true). False on an encoder or sink error.
  bool encode(const uint8_t* pcm, size_t bytes, const PcmFormat& format, const PacketSink& sink,
              std::string* error);
  // Encodes what is left, the last frame short.
  bool flush(const PacketSink& sink, std::string* error);

 private:
  AacTrackEncoder(CodecContextPtr encoder, FramePtr frame, PacketPtr packet, AVAudioFifo* fifo);
  bool resampleInto(const uint8_t* pcm, int samples);
  bool useInputFormat(const PcmFormat& format);
  bool encodeFrames(int minimumSamples, const PacketSink& sink, std::string* error);

  CodecContextPtr encoder_;
  FramePtr frame_;
  PacketPtr packet_;
  AVAudioFifo* fifo_;
  SwrContext* resampler_ = nullptr;
  PcmFormat inputFormat_;
  int64_t samplesEncoded_ = 0;
};

}  // namespace recorder
