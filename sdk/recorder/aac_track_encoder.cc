/*
 * Turns interleaved integer PCM into AAC packets in three stages: a resampler converts it to
 * planar float at the encoder's rate and layout, a FIFO gathers the result, and frames cut from
 * the FIFO go through the encoder to the sink. The resampler, FIFO and running sample count carry
 * over between calls and have no lock here, so calls must not overlap. Flush comes last, since it
 * drains the encoder.
 */
#include "sdk/recorder/aac_track_encoder.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "sdk/recorder/mp4_muxer.h"

namespace recorder {
namespace {
// The lower bounds keep the divisor in encode above zero, and useInputFormat relies on the width
// check, as it takes anything other than 2 bytes for 32-bit.
bool readable(const PcmFormat& format) {
  return (format.bytesPerSample == 2 || format.bytesPerSample == 4) && format.channels >= 1 &&
         format.channels <= 8 && format.sampleRate >= 8000 && format.sampleRate <= 192000;
}
}  // namespace

std::unique_ptr<AacTrackEncoder> AacTrackEncoder::create(const AudioOutputSettings& settings,
                                                         bool globalHeader, std::string* error) {
  if (settings.channels < 1 || settings.channels > 8 || settings.sampleRate <= 0) {
    *error = "no audio format";
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  std::optional<EncoderParts> parts = allocateEncoder(codec, "AAC", error);
  if (!parts) return nullptr;
  CodecContextPtr& encoder = parts->encoder;
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = settings.sampleRate;
  av_channel_layout_default(&encoder->ch_layout, settings.channels);
  encoder->bit_rate = std::max<int64_t>(settings.bitRate, 8000);
  // One tick is one sample, so a frame's pts is simply the count of samples before it.
  encoder->time_base = AVRational{1, settings.sampleRate};
  // The codec parameters then go into the context's extradata instead of the packets; the flag has
  // to be set before the encoder opens.
  if (globalHeader) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int result = avcodec_open2(encoder.get(), codec, nullptr);
  if (result < 0) {
    *error = "cannot open the AAC encoder: " + ffmpegErrorText(result);
    return nullptr;
  }
  // frame_size is known only once the encoder is open. Four frames is just the starting capacity,
  // as av_audio_fifo_write grows the FIFO when needed.
  AVAudioFifo* fifo =
      av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, settings.channels, encoder->frame_size * 4);
  if (!fifo) {
    *error = "out of memory";
    return nullptr;
  }
  return std::unique_ptr<AacTrackEncoder>(new AacTrackEncoder(
      std::move(encoder), std::move(parts->frame), std::move(parts->packet), fifo));
}

AacTrackEncoder::AacTrackEncoder(CodecContextPtr encoder, FramePtr frame, PacketPtr packet,
                                 AVAudioFifo* fifo)
    : encoder_(std::move(encoder)),
      frame_(std::move(frame)),
      packet_(std::move(packet)),
      fifo_(fifo) {}

AacTrackEncoder::~AacTrackEncoder() {
  swr_free(&resampler_);
  av_audio_fifo_free(fifo_);
}

bool AacTrackEncoder::useInputFormat(const PcmFormat& format) {
  // Keeping the resampler while the format stays the same preserves the samples it holds between
  // calls.
  if (resampler_ && format == inputFormat_) return true;
  swr_free(&resampler_);
  AVChannelLayout inputLayout;
  av_channel_layout_default(&inputLayout, format.channels);
  AVSampleFormat inputSamples = format.bytesPerSample == 2 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
  int result = swr_alloc_set_opts2(&resampler_, &encoder_->ch_layout, encoder_->sample_fmt,
                                   encoder_->sample_rate, &inputLayout, inputSamples,
                                   format.sampleRate, 0, nullptr);
  av_channel_layout_uninit(&inputLayout);
  if (result < 0 || swr_init(resampler_) < 0) {
    swr_free(&resampler_);
    return false;
  }
  // Recorded only on success; after a failure resampler_ is null, so the next call tries again.
  inputFormat_ = format;
  return true;
}

// Null pcm with zero samples drains what the resampler still holds.
bool AacTrackEncoder::resampleInto(const uint8_t* pcm, int samples) {
  // This is an upper bound, so only the count that swr_convert returns goes into the FIFO.
  int capacity = swr_get_out_samples(resampler_, samples);
  if (capacity < 0) return false;
  if (capacity == 0) return true;
  int channels = encoder_->ch_layout.nb_channels;
  std::vector<std::vector<float>> planes(static_cast<size_t>(channels),
                                         std::vector<float>(static_cast<size_t>(capacity)));
  std::vector<uint8_t*> out;
  for (auto& plane : planes) out.push_back(reinterpret_cast<uint8_t*>(plane.data()));
  const uint8_t* in[] = {pcm};
  int converted = swr_convert(resampler_, out.data(), capacity, pcm ? in : nullptr, samples);
  if (converted < 0) return false;
  if (converted == 0) return true;
  return av_audio_fifo_write(fifo_, reinterpret_cast<void**>(out.data()), converted) == converted;
}

bool AacTrackEncoder::encode(const uint8_t* pcm, size_t bytes, const PcmFormat& format,
                             const PacketSink& sink, std::string* error) {
  if (!readable(format) || !pcm) return true;
  // A trailing partial sample is dropped and one call takes at most a second of audio: 3842 bytes
  // of 16-bit stereo give 960 samples, with 2 bytes left out.
  int samples = int(std::min<size_t>(bytes / size_t(format.bytesPerSample * format.channels),
                                     size_t(format.sampleRate)));
  if (samples == 0) return true;
  if (!useInputFormat(format) || !resampleInto(pcm, samples)) {
    *error = "cannot resample the audio";
    return false;
  }
  // Only full frames are encoded here: with a frame size of 1024, 2500 queued samples give two
  // frames and 452 wait for the next call.
  return encodeFrames(encoder_->frame_size, sink, error);
}

bool AacTrackEncoder::encodeFrames(int minimumSamples, const PacketSink& sink, std::string* error) {
  // The floor of 1 ends the loop on an empty FIFO.
  while (av_audio_fifo_size(fifo_) >= std::max(minimumSamples, 1)) {
    int samples = std::min(av_audio_fifo_size(fifo_), encoder_->frame_size);
    AVFrame& frame = *frame_;
    // Unref clears the fields as well as the buffer, so they are all set again for each frame. The
    // encoder may still hold a reference to the previous buffer, hence a new one each time.
    av_frame_unref(&frame);
    frame.nb_samples = samples;
    frame.format = encoder_->sample_fmt;
    frame.sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame.ch_layout, &encoder_->ch_layout) < 0 ||
        av_frame_get_buffer(&frame, 0) < 0 ||
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame.data), samples) != samples) {
      *error = "out of memory";
      return false;
    }
    frame.pts = samplesEncoded_;
    samplesEncoded_ += samples;
    if (!encodeAndDrain(*encoder_, &frame, *packet_, sink, error)) return false;
  }
  return true;
}

// The order matters: the resampler's tail enters the FIFO, a minimum of 1 lets a short last frame
// out, and the null frame then makes the encoder release its delayed packets.
bool AacTrackEncoder::flush(const PacketSink& sink, std::string* error) {
  if (resampler_ && !resampleInto(nullptr, 0)) {
    *error = "cannot resample the audio";
    return false;
  }
  if (!encodeFrames(1, sink, error)) return false;
  return encodeAndDrain(*encoder_, nullptr, *packet_, sink, error);
}

}  // namespace recorder
