/*
 * Encodes NV12 pictures to H.264, first cropping and scaling those whose size differs from the
 * output's. Presentation times in microseconds become 90 kHz ticks that must rise from frame to
 * frame, and each packet passes through a wrapper that fills in a missing duration before it
 * reaches the sink. Flush ends the stream by draining the encoder.
 */
#include "sdk/recorder/h264_track_encoder.h"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

#include "sdk/capture/video_buffer.h"
#include "sdk/recorder/mp4_muxer.h"

namespace recorder {
namespace {
constexpr AVRational kTimeBase{1, 90000};

// Clears the lowest bit, since NV12 has one chroma sample for every two pixels each way: 607
// becomes 606.
int evenDown(int value) { return value & ~1; }

struct Crop {
  int x, y, width, height;
};
// The largest centred rectangle of the source with the output's aspect ratio.
Crop aspectFillCrop(int sourceWidth, int sourceHeight, int width, int height) {
  // A 1920x1080 source for a 720x1280 output gives 607, so the crop is 606x1080 at x 656. With
  // 720x1280 for 1280x720 the result, 2275, exceeds the source width, so the height is cut
  // instead: 720x404 at y 438. The 64-bit product avoids overflow.
  int64_t scaledWidth = int64_t(sourceHeight) * width / height;
  if (scaledWidth <= sourceWidth) {
    int w = std::max(2, evenDown(int(scaledWidth)));
    return {evenDown((sourceWidth - w) / 2), 0, w, sourceHeight};
  }
  int h = std::max(2, evenDown(int(int64_t(sourceWidth) * height / width)));
  return {0, evenDown((sourceHeight - h) / 2), sourceWidth, h};
}
}  // namespace

std::unique_ptr<H264TrackEncoder> H264TrackEncoder::create(const VideoOutputSettings& settings,
                                                           bool globalHeader, std::string* error) {
  // Rounding comes before the check, so a size of 1 becomes 0 and is refused.
  int width = evenDown(settings.width), height = evenDown(settings.height);
  if (width <= 0 || height <= 0) {
    *error = "no video size";
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  std::optional<EncoderParts> parts = allocateEncoder(codec, "H.264", error);
  if (!parts) return nullptr;
  CodecContextPtr& encoder = parts->encoder;
  // The lower bound also keeps the frame rate invertible in sendPacketsTo.
  int fps = std::clamp(settings.expectedFrameRate, 1, 240);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_NV12;
  encoder->time_base = kTimeBase;
  encoder->framerate = AVRational{fps, 1};
  encoder->bit_rate = std::max<int64_t>(settings.averageBitRate, 1);
  encoder->gop_size = fps * 2;
  // Baseline has no B-frames; without them packets leave in presentation order.
  encoder->max_b_frames = 0;
  encoder->profile = FF_PROFILE_H264_BASELINE;
  if (globalHeader) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Private options of libx264 take effect only if set before avcodec_open2.
  av_opt_set(encoder->priv_data, "profile", "baseline", 0);
  av_opt_set(encoder->priv_data, "preset", "veryfast", 0);
  int result = avcodec_open2(encoder.get(), codec, nullptr);
  if (result < 0) {
    *error = "cannot open the H.264 encoder: " + ffmpegErrorText(result);
    return nullptr;
  }
  return std::unique_ptr<H264TrackEncoder>(
      new H264TrackEncoder(std::move(encoder), std::move(parts->frame), std::move(parts->packet)));
}

// scaler_ reads encoder_, so encoder_ must stay declared before it in the class.
H264TrackEncoder::H264TrackEncoder(CodecContextPtr encoder, FramePtr frame, PacketPtr packet)
    : encoder_(std::move(encoder)),
      frame_(std::move(frame)),
      packet_(std::move(packet)),
      scaler_(encoder_->width, encoder_->height) {}

std::shared_ptr<RtcPixelBuffer> H264TrackEncoder::fitToOutput(const RtcPixelBuffer& image) {
  Crop crop = aspectFillCrop(image.width, image.height, encoder_->width, encoder_->height);
  return scaler_.scaleRect(image, crop.x, crop.y, crop.width, crop.height);
}

bool H264TrackEncoder::encode(const RtcPixelBuffer& image, int64_t presentationUs,
                              const PacketSink& sink, std::string* error) {
  if (!capture::isCompleteNV12(image)) return true;
  int64_t pts = av_rescale_q(presentationUs, AVRational{1, 1000000}, kTimeBase);
  // The comparison is in ticks, so times a few microseconds apart can count as equal: 0 and 5 us
  // both round to tick 0.
  if (lastPts_ && pts <= *lastPts_) return true;
  std::shared_ptr<RtcPixelBuffer> fitted;
  // A picture already of the output's size is passed on without a copy.
  const RtcPixelBuffer* picture = &image;
  if (image.width != encoder_->width || image.height != encoder_->height) {
    fitted = fitToOutput(image);
    if (!fitted) return true;
    picture = fitted.get();
  }
  // The encoder copies a frame whose data it does not own, so the image may go back to its
  // pool as soon as this returns.
  AVFrame& frame = *frame_;
  frame.format = AV_PIX_FMT_NV12;
  frame.width = encoder_->width;
  frame.height = encoder_->height;
  frame.data[0] = const_cast<uint8_t*>(picture->data.data());
  frame.linesize[0] = picture->strideY;
  frame.data[1] = const_cast<uint8_t*>(capture::chromaPlane(*picture));
  frame.linesize[1] = picture->strideUV;
  frame.pts = pts;
  // Set before sending, so a frame that fails still uses up its time.
  lastPts_ = pts;
  bool sent = sendPacketsTo(sink, &frame, error);
  // The frame outlives this call but the picture may not, so the borrowed pointers are cleared.
  frame.data[0] = frame.data[1] = nullptr;
  return sent;
}

bool H264TrackEncoder::flush(const PacketSink& sink, std::string* error) {
  return sendPacketsTo(sink, nullptr, error);
}

bool H264TrackEncoder::sendPacketsTo(const PacketSink& sink, const AVFrame* frame,
                                     std::string* error) {
  // One frame at the expected rate, such as 3000 ticks at 30 fps, used only for packets that carry
  // no duration.
  int64_t frameTicks = av_rescale_q(1, av_inv_q(encoder_->framerate), kTimeBase);
  return encodeAndDrain(
      *encoder_, frame, *packet_,
      [&](AVPacket& packet, std::string* sinkError) {
        if (packet.duration <= 0) packet.duration = frameTicks;
        return sink(packet, sinkError);
      },
      error);
}

}  // namespace recorder
