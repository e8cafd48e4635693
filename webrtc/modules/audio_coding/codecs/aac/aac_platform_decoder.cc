/*
 * Sets up a libavcodec AAC decoder and turns one raw frame per call into interleaved 16-bit
 * samples. Creation builds the stream configuration from rate and channel count, hands it over as
 * extradata and opens the codec, so an existing object is always ready to decode. Each decode call
 * clears the output, sends one packet, receives one frame and copies what fits. The frame and
 * packet are reused between calls and unreferenced after use, so one object serves one call at a
 * time.
 */
#include "webrtc/modules/audio_coding/codecs/aac/aac_platform_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "platform/log/log.h"

namespace webrtc {
namespace {
namespace log = platform::log;

constexpr int kAacLowComplexity = 2;

// The MPEG-4 sampling-frequency index of a rate; none for a rate without one.
int frequencyIndex(int sampleRateHz) {
  // The position in the table is the index itself, so the order must stay: 48000 gives 3 and 44100
  // gives 4.
  static constexpr std::array<int, 13> kRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
  for (size_t i = 0; i < kRates.size(); ++i)
    if (kRates[i] == sampleRateHz) return int(i);
  return -1;
}

int16_t toSample(float value) {
  // Clamping comes first because a decoded value can pass full scale and would wrap in the cast;
  // 1.0 becomes 32767 and -1.0 becomes -32767.
  return int16_t(std::lrint(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
}
}  // namespace

std::unique_ptr<AacPlatformDecoder> AacPlatformDecoder::create(int sampleRateHz, int channels) {
  const int index = frequencyIndex(sampleRateHz);
  const AVCodec* codec = avcodec_find_decoder_by_name("aac");
  libav::ContextPtr context(codec ? avcodec_alloc_context3(codec) : nullptr);
  libav::FramePtr frame(av_frame_alloc());
  libav::PacketPtr packet(av_packet_alloc());
  // The failures are checked together; whichever handles were allocated free themselves on return.
  if (index < 0 || channels < 1 || channels > 7 || !context || !frame || !packet) {
    log::write(log::Level::Error, "WebRtcAacIos_DecoderCreate fail");
    return nullptr;
  }
  // The decoder meets raw frames, so it is told their stream's AudioSpecificConfig: object
  // type (5 bits), frequency index (4 bits), channel configuration (4 bits), three zero bits.
  const uint16_t config = uint16_t(kAacLowComplexity << 11 | index << 7 | channels << 3);
  // Allocated with libav's allocator because the context frees it. The zeroed padding is required
  // by libavcodec, whose readers may run past the two bytes that extradata_size counts.
  context->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return nullptr;
  // High byte first. 44100 Hz stereo gives 2 << 11 | 4 << 7 | 2 << 3 = 0x1210, stored as 0x12,
  // 0x10.
  context->extradata[0] = uint8_t(config >> 8);
  context->extradata[1] = uint8_t(config);
  context->extradata_size = 2;
  context->sample_rate = sampleRateHz;
  av_channel_layout_default(&context->ch_layout, channels);
  // This level belongs to the whole process, so it also quiets other users of libav.
  av_log_set_level(AV_LOG_FATAL);
  if (int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
    log::write(log::Level::Error,
               "WebRtcAacIos_DecoderInit AudioConverterNewSpecific fail, error code = " +
                   std::to_string(status));
    return nullptr;
  }
  log::write(log::Level::Info,
             "WebRtcAacIos_DecoderInit input : sample_rate =  " + std::to_string(sampleRateHz) +
                 " channels = " + std::to_string(channels));
  log::write(log::Level::Info,
             "WebRtcAacIos_DecoderInit output : sample_rate =  " + std::to_string(sampleRateHz) +
                 " channels = " + std::to_string(channels));
  return std::unique_ptr<AacPlatformDecoder>(
      new AacPlatformDecoder(channels, std::move(context), std::move(frame), std::move(packet)));
}

AacPlatformDecoder::AacPlatformDecoder(int channels, libav::ContextPtr context,
                                       libav::FramePtr frame, libav::PacketPtr packet)
    : channels_(channels),
      context_(std::move(context)),
      frame_(std::move(frame)),
      packet_(std::move(packet)) {}

int AacPlatformDecoder::decode(const uint8_t* payload, size_t size, int16_t* out) {
  // Silence first, so a failed decode, a short frame or a missing channel leaves zeros and not old
  // data in the buffer.
  std::fill(out, out + size_t(kFramesPerPacket) * size_t(channels_), int16_t(0));
  // An empty payload gives the decoder no packet: nothing to convert.
  int status =
      size == 0 || size > 1 << 20 ? AVERROR(EINVAL) : av_new_packet(packet_.get(), int(size));
  if (status == 0) {
    // The packet owns a padded copy, so the payload is not needed after the call. The unref drops
    // it whether or not the send succeeded.
    std::memcpy(packet_->data, payload, size);
    status = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
  }
  // A decoder that has no frame to give yet returns a negative status too, so that call also ends
  // in -1.
  if (status == 0) status = avcodec_receive_frame(context_.get(), frame_.get());
  if (status < 0) {
    log::write(log::Level::Error, "WebRtcAacIos_Decode fail error = " + std::to_string(status));
    return -1;
  }
  // Planar float to interleaved samples, never more than one packet's frames and channels.
  const int frames = std::min(frame_->nb_samples, kFramesPerPacket);
  // The decoded frame may have another channel count than configured. Extra channels are dropped,
  // while the output stride stays channels_: in stereo, sample 3 of channel 1 lands at index 7.
  const int channels = std::min(frame_->ch_layout.nb_channels, channels_);
  const bool planarFloat = frame_->format == AV_SAMPLE_FMT_FLTP;
  // Any format other than planar float skips the copy, and the caller gets silence with a normal
  // return value.
  for (int c = 0; planarFloat && c < channels; ++c) {
    const float* plane = reinterpret_cast<const float*>(frame_->extended_data[c]);
    for (int i = 0; i < frames; ++i)
      out[size_t(i) * size_t(channels_) + size_t(c)] = toSample(plane[i]);
  }
  av_frame_unref(frame_.get());
  // The full packet length is reported even when the frame held fewer samples; the rest is the
  // silence written at the start.
  return kFramesPerPacket;
}

}  // namespace webrtc
