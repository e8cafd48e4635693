/*
 * Runs each encoded picture through a decoder session and hands the decoded frames to the callback
 * before decode() returns. The derived class says what the format is, and a changed format
 * replaces the session. Starting opens nothing: the first session is made when a picture brings a
 * format. Send failures are returned at once, while receive failures are kept in `error_` for the
 * next call.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_libav.h"

extern "C" {
#include <libavutil/error.h>
}

#include "platform/log/log.h"

namespace {
namespace log = platform::log;

// Failures inside the decoder, after which a new session may decode the same data.
bool isDecoderMalfunction(int status) {
  // Damaged input, which FFmpeg reports as AVERROR_INVALIDDATA, is not in this list and leads to
  // no retry.
  return status == AVERROR_EXTERNAL || status == AVERROR_BUG || status == AVERROR_BUG2;
}
}  // namespace

RTCVideoDecoderLibav::RTCVideoDecoderLibav(std::string decoderName)
    : decoderName_(std::move(decoderName)) {}

int64_t RTCVideoDecoderLibav::timeStampNsFromRtp(uint32_t rtpTimestamp) {
  // Multiplying before dividing keeps the precision, and the largest 32-bit timestamp still fits
  // in 64 bits. 90000 gives 1,000,000,000 ns and 3000 gives 33,333,333.
  return int64_t(rtpTimestamp) * 100'000 / 9;  // 1e9 / 90000
}

void RTCVideoDecoderLibav::setCallback(RTCVideoDecoderCallback callback) {
  callback_ = std::move(callback);
}

int RTCVideoDecoderLibav::startDecodeWithNumberOfCores(int) { return kRTCVideoCodecOk; }

int RTCVideoDecoderLibav::decode(const RTCEncodedImage& image, bool,
                                 const RTCCodecSpecificInfoH264*, int64_t) {
  // The failure of an earlier call is reported here and cleared. The picture given now is not
  // decoded, but the one after it is tried again.
  if (error_ != 0) {
    log::write(log::Level::Error, "Last frame decode failed.");
    error_ = 0;
    return kRTCVideoCodecError;
  }
  if (!image.buffer || image.buffer->empty()) return kRTCVideoCodecError;
  FormatResult format = formatOf(image, videoFormat_.has_value());
  if (format.kind == FormatResult::Failure) {
    log::write(log::Level::Error, format.error);
    return kRTCVideoCodecError;
  }
  // The format is stored before the reset, because resetDecompressionSession() opens nothing
  // without one.
  if (format.kind == FormatResult::Format && videoFormat_ != format.format) {
    videoFormat_ = std::move(format.format);
    if (int status = resetDecompressionSession(); status != kRTCVideoCodecOk) return status;
  }
  // The session can be missing although the format is unchanged, when an earlier attempt to open
  // one failed.
  if (!decompressionSession_) return kRTCVideoCodecError;
  std::vector<std::shared_ptr<RtcPixelBuffer>> pictures;
  int sendStatus = 0, receiveStatus = 0;
  const auto& data = *image.buffer;
  decompressionSession_->decode(data.data(), data.size(), &sendStatus, &receiveStatus, pictures);
  // The same data is tried once more in a new session. If that fails too, the status of the second
  // attempt is the one reported below.
  if (isDecoderMalfunction(sendStatus) && resetDecompressionSession() == kRTCVideoCodecOk) {
    log::write(log::Level::Error,
               "Failed to decode frame with code: " + std::to_string(sendStatus) +
                   " retrying decode after decompression session reset");
    decompressionSession_->decode(data.data(), data.size(), &sendStatus, &receiveStatus, pictures);
  }
  // This does not change the result of the current call, which follows `sendStatus`. Pictures
  // already taken out are still delivered.
  if (receiveStatus != 0) setError(receiveStatus);
  deliver(pictures, image.timeStamp);
  if (sendStatus != 0) {
    log::write(log::Level::Error,
               "Failed to decode frame with code: " + std::to_string(sendStatus));
    return kRTCVideoCodecError;
  }
  return kRTCVideoCodecOk;
}

void RTCVideoDecoderLibav::setError(int error) {
  log::write(log::Level::Error, "Failed to decode frame. Status: " + std::to_string(error));
  error_ = error;
}

void RTCVideoDecoderLibav::deliver(const std::vector<std::shared_ptr<RtcPixelBuffer>>& pictures,
                                   uint32_t rtpTimestamp) {
  for (const auto& picture : pictures) {
    // shouldDeliver() is asked first, so a decoder that counts pictures also counts those that
    // come while no callback is set.
    if (!shouldDeliver() || !callback_) continue;
    RTCVideoFrame frame;
    frame.width = picture->width;
    frame.height = picture->height;
    frame.rotation = RTCVideoRotation::Rotation0;
    frame.timeStamp = rtpTimestamp;
    // The decoder gives no presentation time of its own: it comes from the RTP timestamp.
    frame.timeStampNs = timeStampNsFromRtp(rtpTimestamp);
    frame.buffer = std::make_shared<RTCCVPixelBuffer>(picture);
    callback_(frame);
  }
}

int RTCVideoDecoderLibav::resetDecompressionSession() {
  // The old session goes first, so a failed open leaves none behind rather than one for the former
  // format.
  destroyDecompressionSession();
  if (!videoFormat_) return kRTCVideoCodecOk;
  std::string error;
  decompressionSession_ = libav::DecoderSession::open(decoderName_, &error);
  if (!decompressionSession_) {
    log::write(log::Level::Error, "Failed to create decompression session: " + error);
    return kRTCVideoCodecError;
  }
  ++sessionsCreated_;
  return kRTCVideoCodecOk;
}

void RTCVideoDecoderLibav::destroyDecompressionSession() { decompressionSession_.reset(); }

int RTCVideoDecoderLibav::releaseDecoder() {
  destroyDecompressionSession();
  // Without a stored format, the next picture must bring one before decoding can go on. The
  // callback has to be set again too.
  videoFormat_.reset();
  callback_ = nullptr;
  return kRTCVideoCodecOk;
}

std::string RTCVideoDecoderLibav::implementationName() const {
  return kRTCVideoCodecImplementationName;
}
