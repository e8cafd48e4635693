/*
 * Allocates what an encoder needs and runs the send and receive cycle of libavcodec. Each call to
 * encodeAndDrain empties the encoder, so the next frame finds room.
 */
#include "sdk/recorder/track_encoder.h"

#include "sdk/recorder/mp4_muxer.h"

namespace recorder {

std::optional<EncoderParts> allocateEncoder(const AVCodec* codec, const char* name,
                                            std::string* error) {
  if (!codec) {
    *error = std::string("no ") + name + " encoder";
    return std::nullopt;
  }
  EncoderParts parts{CodecContextPtr(avcodec_alloc_context3(codec)), FramePtr(av_frame_alloc()),
                     PacketPtr(av_packet_alloc())};
  if (!parts.encoder || !parts.frame || !parts.packet) {
    *error = "out of memory";
    return std::nullopt;
  }
  return parts;
}

bool encodeAndDrain(AVCodecContext& encoder, const AVFrame* frame, AVPacket& packet,
                    const PacketSink& sink, std::string* error) {
  int result = avcodec_send_frame(&encoder, frame);
  // Flushing an encoder that was already flushed reports end of file, which counts as success
  // here.
  if (result < 0 && !(frame == nullptr && result == AVERROR_EOF)) {
    *error = "the encoder refused a frame: " + ffmpegErrorText(result);
    return false;
  }
  while (true) {
    result = avcodec_receive_packet(&encoder, &packet);
    // EAGAIN means the encoder wants more input, end of file that the flush is complete; both end
    // the drain normally.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      *error = "the encoder failed: " + ffmpegErrorText(result);
      return false;
    }
    bool taken = sink(packet, error);
    // The packet is reused, so its data is released even when the sink refused it.
    av_packet_unref(&packet);
    if (!taken) return false;
  }
}

}  // namespace recorder
