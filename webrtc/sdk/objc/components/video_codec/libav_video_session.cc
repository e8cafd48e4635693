/*
 * Wraps libavcodec encoders and decoders in sessions that convert between NV12 buffers and the
 * planar 4:2:0 pictures the codecs use. An encoder session converts, and if needed scales, each
 * frame into one reused picture, gives it a rising presentation time and drains the resulting
 * packets. A decoder session sends a padded copy of the data and drains pictures into new NV12
 * buffers. A session exists only once its handles are allocated and its codec is open, so the
 * later methods use them unchecked. Sessions reuse their picture and packet without locking, so
 * calls on one session must not overlap.
 */
#include "webrtc/sdk/objc/components/video_codec/libav_video_session.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

namespace libav {
namespace {

// libavcodec's own warnings would go to standard error from every stream; the sessions report
// failures through their results instead.
void quietLibraryLog() {
  // The log level belongs to the whole process, so this also affects other users of the library;
  // setting it once leaves a level chosen later alone.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

bool isLibx264(const EncoderConfig& config) { return config.encoderName == "libx264"; }

// The first av_dict_set allocates the dictionary, and the caller has to free it.
void setLibx264Options(const EncoderConfig& config, AVDictionary** options) {
  av_dict_set(options, "preset", "veryfast", 0);
  av_dict_set(options, "tune", "zerolatency", 0);
  // A requested key frame is an IDR picture, so a receiver can start from it.
  av_dict_set(options, "forced-idr", "1", 0);
  if (!config.profile.empty()) av_dict_set(options, "profile", config.profile.c_str(), 0);
}

void applyRate(AVCodecContext& context, const EncoderConfig& config) {
  context.bit_rate = config.bitrateBps;
  if (config.maxRateBps > 0) {
    context.rc_max_rate = config.maxRateBps;
    // The buffer size is in bits, so making it equal to the peak rate allows one second of data:
    // 2,000,000 bits at 2,000,000 bits per second. The field is an int, hence the cap.
    context.rc_buffer_size = int(std::min<int64_t>(config.maxRateBps, INT32_MAX));
  }
}

// The side data begins with the quality in lambda units, where one QP step is FF_QP2LAMBDA (118):
// 3304 gives 28. It is copied out because the byte pointer need not be aligned for an int32_t.
int qpOf(const AVPacket& packet) {
  size_t size = 0;
  const uint8_t* stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &size);
  if (!stats || size < 4) return -1;
  int32_t quality;
  std::memcpy(&quality, stats, sizeof quality);
  return quality / FF_QP2LAMBDA;
}

}  // namespace

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unique_ptr<EncoderSession> EncoderSession::open(const EncoderConfig& config,
                                                     std::string* error) {
  quietLibraryLog();
  // Returns a null pointer that converts to the session type, so each failure is a single return;
  // the handles free whatever was allocated so far. `error` may be null.
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // The frame rate becomes a denominator in the time base, so zero cannot be allowed through.
  if (config.width <= 0 || config.height <= 0 || config.frameRate <= 0)
    return fail("no picture size or frame rate");
  const AVCodec* codec = avcodec_find_encoder_by_name(config.encoderName.c_str());
  if (!codec) return fail("no encoder " + config.encoderName);
  ContextPtr context(avcodec_alloc_context3(codec));
  FramePtr picture(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!context || !picture || !packet) return fail("out of memory");
  context->width = config.width;
  context->height = config.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // libx264 takes presentation times in milliseconds; FFmpeg's own encoders count pictures in
  // their time base and spend the bitrate by it, so they get one tick a frame.
  context->time_base = isLibx264(config) ? AVRational{1, 1000} : AVRational{1, config.frameRate};
  // A millisecond time base says nothing about the picture rate, so the expected rate is given
  // separately.
  context->framerate = {config.frameRate, 1};
  if (config.keyFrameInterval > 0) context->gop_size = config.keyFrameInterval;
  // Without B-frames no picture waits for a later one, and packets come out in display order.
  context->max_b_frames = 0;
  context->thread_count = config.threads;
  applyRate(*context, config);
  AVDictionary* options = nullptr;
  if (isLibx264(config)) {
    setLibx264Options(config, &options);
    // Levels are in libavcodec's integer form, such as 31 for level 3.1.
    context->level = config.level > 0 ? config.level : FF_LEVEL_UNKNOWN;
  } else {
    // H.263 codes inter residuals in a narrow range: a block that changed sharply comes out
    // wrong unless the encoder weighs intra coding for it, which only this decision mode does.
    context->mb_decision = FF_MB_DECISION_RD;
  }
  int status = avcodec_open2(context.get(), codec, &options);
  // avcodec_open2 leaves the options it did not recognise in the dictionary, so it is freed before
  // the status is checked, on success and failure alike.
  av_dict_free(&options);
  if (status < 0) return fail(errorText(status));
  // av_frame_get_buffer sizes the planes from these three fields, so they must be set first. The
  // strides it picks may exceed the width, which is why fill() reads linesize.
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = config.width;
  picture->height = config.height;
  if ((status = av_frame_get_buffer(picture.get(), 0)) < 0) return fail(errorText(status));
  return std::unique_ptr<EncoderSession>(
      new EncoderSession(config, std::move(context), std::move(picture), std::move(packet)));
}

EncoderSession::EncoderSession(EncoderConfig config, ContextPtr context, FramePtr picture,
                               PacketPtr packet)
    : config_(std::move(config)),
      context_(std::move(context)),
      picture_(std::move(picture)),
      packet_(std::move(packet)) {}

EncoderSession::~EncoderSession() = default;

// A change of frame rate alone succeeds for any encoder. The new values are stored even when the
// answer is false, so config() then describes the session to open instead.
bool EncoderSession::setRate(int bitrateBps, int64_t maxRateBps, int frameRate) {
  const bool rateChanged = bitrateBps != config_.bitrateBps || maxRateBps != config_.maxRateBps;
  config_.frameRate = frameRate;  // an expectation only: timing comes from the presentation times
  if (!rateChanged) return true;
  config_.bitrateBps = bitrateBps;
  config_.maxRateBps = maxRateBps;
  // libx264 takes a new rate between pictures; FFmpeg's own encoders read it when opened.
  if (!isLibx264(config_)) return false;
  applyRate(*context_, config_);
  return true;
}

bool EncoderSession::fill(const RtcPixelBuffer& frame) {
  // The encoder may still hold a reference to the previous picture; making the frame writable
  // moves it to fresh memory in that case, so the held one is not overwritten.
  if (!RtcIsCompleteNV12(frame) || av_frame_make_writable(picture_.get()) < 0) return false;
  const uint8_t* chroma = RtcChromaPlane(frame);
  uint8_t* const* planes = picture_->data;
  const int* strides = picture_->linesize;
  if (frame.width == config_.width && frame.height == config_.height) {
    return libyuv::NV12ToI420(frame.data.data(), frame.strideY, chroma, frame.strideUV, planes[0],
                              strides[0], planes[1], strides[1], planes[2], strides[2], frame.width,
                              frame.height) == 0;
  }
  // Chroma sizes round up so that odd edges keep their samples: a 641x361 frame has 321x181 chroma
  // planes and needs 231401 + 2 * 58101 bytes.
  const int chromaWidth = (frame.width + 1) / 2, chromaHeight = (frame.height + 1) / 2;
  const size_t lumaSize = size_t(frame.width) * size_t(frame.height);
  const size_t chromaSize = size_t(chromaWidth) * size_t(chromaHeight);
  scratch_.resize(lumaSize + 2 * chromaSize);
  uint8_t* y = scratch_.data();
  uint8_t* u = y + lumaSize;
  uint8_t* v = u + chromaSize;
  if (libyuv::NV12ToI420(frame.data.data(), frame.strideY, chroma, frame.strideUV, y, frame.width,
                         u, chromaWidth, v, chromaWidth, frame.width, frame.height) != 0)
    return false;
  // Width and height are scaled independently to fill the configured size, so a frame of another
  // shape is stretched, not cropped.
  return libyuv::I420Scale(y, frame.width, u, chromaWidth, v, chromaWidth, frame.width,
                           frame.height, planes[0], strides[0], planes[1], strides[1], planes[2],
                           strides[2], config_.width, config_.height, libyuv::kFilterBox) == 0;
}

int EncoderSession::encode(const RtcPixelBuffer& frame, int64_t ptsMs, bool keyFrame,
                           std::vector<EncodedPicture>& out) {
  if (!fill(frame)) return AVERROR(EINVAL);
  const AVRational timeBase = context_->time_base;
  // Converts milliseconds to encoder ticks, rounding down. For libx264 the value is unchanged.
  // With one tick a frame at 30 frames per second, times 0, 33 and 66 give 0, 0 and 1, which the
  // next step turns into 0, 1 and 2.
  int64_t pts = ptsMs * timeBase.den / (int64_t(timeBase.num) * 1000);
  // Encoders refuse presentation times that do not increase.
  if (pts <= lastPts_) pts = lastPts_ + 1;
  lastPts_ = pts;
  picture_->pts = pts;
  // The picture is reused, so the type must be reset to NONE, or one key frame request would apply
  // to all later frames.
  picture_->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int status = avcodec_send_frame(context_.get(), picture_.get());
  if (status < 0) return status;
  // Drains until the encoder asks for more input, since undrained packets can make it refuse the
  // next frame. The bytes are copied because av_packet_unref releases them.
  while ((status = avcodec_receive_packet(context_.get(), packet_.get())) == 0) {
    EncodedPicture picture;
    picture.data.assign(packet_->data, packet_->data + packet_->size);
    picture.keyFrame = packet_->flags & AV_PKT_FLAG_KEY;
    picture.qp = qpOf(*packet_);
    out.push_back(std::move(picture));
    av_packet_unref(packet_.get());
  }
  return status == AVERROR(EAGAIN) || status == AVERROR_EOF ? 0 : status;
}

std::unique_ptr<DecoderSession> DecoderSession::open(const std::string& decoderName,
                                                     std::string* error) {
  quietLibraryLog();
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  const AVCodec* codec = avcodec_find_decoder_by_name(decoderName.c_str());
  if (!codec) return fail("no decoder " + decoderName);
  ContextPtr context(avcodec_alloc_context3(codec));
  FramePtr picture(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!context || !picture || !packet) return fail("out of memory");
  // One thread and low delay: each picture comes out as soon as its data went in.
  context->thread_count = 1;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  int status = avcodec_open2(context.get(), codec, nullptr);
  if (status < 0) return fail(errorText(status));
  return std::unique_ptr<DecoderSession>(
      new DecoderSession(std::move(context), std::move(picture), std::move(packet)));
}

DecoderSession::DecoderSession(ContextPtr context, FramePtr picture, PacketPtr packet)
    : context_(std::move(context)), picture_(std::move(picture)), packet_(std::move(packet)) {}

DecoderSession::~DecoderSession() = default;

void DecoderSession::decode(const uint8_t* data, size_t size, int* sendStatus, int* receiveStatus,
                            std::vector<std::shared_ptr<RtcPixelBuffer>>& out) {
  *sendStatus = *receiveStatus = 0;
  // libavcodec uses empty input to mark the end of a stream, so it is refused here. The upper
  // bound keeps the size plus padding within the int that av_new_packet takes.
  if (size == 0 || size > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    *sendStatus = AVERROR(EINVAL);
    return;
  }
  // The decoder reads a little past the end of its input: the copy carries that padding.
  if ((*sendStatus = av_new_packet(packet_.get(), int(size))) < 0) return;
  std::memcpy(packet_->data, data, size);
  *sendStatus = avcodec_send_packet(context_.get(), packet_.get());
  // The decoder keeps its own reference if it needs the data, so the packet is released whether or
  // not it was accepted.
  av_packet_unref(packet_.get());
  if (*sendStatus < 0) return;
  int status;
  while ((status = avcodec_receive_frame(context_.get(), picture_.get())) == 0) {
    // A picture that cannot be converted is reported but does not end the loop, so later ones
    // still reach `out`.
    if (auto frame = toNV12(*picture_))
      out.push_back(std::move(frame));
    else
      *receiveStatus = AVERROR_PATCHWELCOME;
    av_frame_unref(picture_.get());
  }
  // EAGAIN is the normal end, when the decoder wants more input. Any other error replaces a
  // conversion failure noted in the loop.
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) *receiveStatus = status;
}

// The two accepted formats share one plane layout, so a single conversion serves both. The result
// owns its samples, which lets decode() release the picture straight afterwards.
std::shared_ptr<RtcPixelBuffer> toNV12(const AVFrame& picture) {
  if (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_YUVJ420P) return nullptr;
  auto buffer = RtcMakeNV12Buffer(picture.width, picture.height);
  if (!buffer) return nullptr;
  if (libyuv::I420ToNV12(picture.data[0], picture.linesize[0], picture.data[1], picture.linesize[1],
                         picture.data[2], picture.linesize[2], buffer->data.data(), buffer->strideY,
                         RtcChromaPlane(*buffer), buffer->strideUV, buffer->width,
                         buffer->height) != 0)
    return nullptr;
  return buffer;
}

}  // namespace libav
