/*
 * Feeds NV12 frames to an encoder session and passes each encoded picture to the callback before
 * encode() returns. The sizes of accepted pictures go to the bitrate adjuster, whose adjusted rate
 * is applied before the next frame is encoded. The settings are kept in members, so a session can
 * be rebuilt after a malfunction. Both a callback and a started session are needed before encode()
 * does any work.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_libav.h"

#include <algorithm>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/log/log.h"

namespace {
namespace log = platform::log;

// The adjusted bitrate stays between these shares of the target.
constexpr float kMinAdjustedBitratePct = 0.5f, kMaxAdjustedBitratePct = 0.95f;

// Failures inside the encoder, after which a new session may work again.
bool isEncoderMalfunction(int status) {
  return status == AVERROR_EXTERNAL || status == AVERROR_BUG || status == AVERROR_BUG2;
}
}  // namespace

RTCVideoEncoderLibav::RTCVideoEncoderLibav(RTCVideoCodecInfo info, std::string codecLabel,
                                           webrtc::BitrateAdjuster::Clock clock)
    : codecInfo_(std::move(info)),
      codecLabel_(std::move(codecLabel)),
      bitrateAdjuster_(kMinAdjustedBitratePct, kMaxAdjustedBitratePct, std::move(clock)) {}

void RTCVideoEncoderLibav::setCallback(RTCVideoEncoderCallback callback) {
  callback_ = std::move(callback);
}

int RTCVideoEncoderLibav::startEncodeWithSettings(const RTCVideoEncoderSettings& settings,
                                                  int numberOfCores) {
  log::logf(log::Level::Info, "settings width : %d , height : %d , mode : %ld", settings.width,
            settings.height, long(settings.mode));
  width_ = settings.width;
  height_ = settings.height;
  mode_ = settings.mode;
  threads_ = std::clamp(numberOfCores, 1, 4);
  // Must follow the assignment of width_ and height_, since the H.264 cap is worked out from them.
  maxAllowedFrameRate_ = maxAllowedFrameRateForSettings();
  targetBitrateBps_ = settings.startBitrate * 1000;
  bitrateAdjuster_.SetTargetBitrateBps(targetBitrateBps_);
  encoderFrameRate_ = settings.maxFramerate;
  // A cap of 0 means there is none. With a cap of 25, a setting of 30 is logged and becomes 25.
  if (maxAllowedFrameRate_ > 0 && settings.maxFramerate > maxAllowedFrameRate_) {
    warnAboveMaxFrameRate("Initial encoder frame rate setting ", settings.maxFramerate);
    encoderFrameRate_ = maxAllowedFrameRate_;
  }
  return resetCompressionSession();
}

void RTCVideoEncoderLibav::warnAboveMaxFrameRate(const char* setting, uint32_t frameRate) const {
  log::write(log::Level::Warning, setting + std::to_string(frameRate) + " is larger than the " +
                                      "maximal allowed frame rate " +
                                      std::to_string(maxAllowedFrameRate_) + ".");
}

// Builds the session from the stored settings. It starts at the target bitrate, and the adjusted
// one is applied by the next encode(). If opening fails there is no session, and encode() answers
// that the encoder is uninitialized.
int RTCVideoEncoderLibav::resetCompressionSession() {
  destroyCompressionSession();
  libav::EncoderConfig config;
  config.width = width_;
  config.height = height_;
  // The rate is held in 32 unsigned bits but the config takes an int, so larger values are cut to
  // INT32_MAX instead of turning negative.
  config.bitrateBps = int(std::min<uint32_t>(targetBitrateBps_, INT32_MAX));
  config.maxRateBps = maxRateBpsFor(targetBitrateBps_);
  config.frameRate = int(std::max<uint32_t>(encoderFrameRate_, 1));
  config.threads = threads_;
  // Comes after the common values so that the codec can replace them, as H.263 does with the
  // picture size, and can use them, as H.264 does with the frame rate.
  configureSession(config);
  std::string error;
  compressionSession_ = libav::EncoderSession::open(config, &error);
  if (!compressionSession_) {
    log::write(log::Level::Error, "Failed to create compression session: " + error);
    return kRTCVideoCodecError;
  }
  // These record what the session was opened with, so that setBitrateBps() can tell whether a
  // later rate is a change.
  encoderBitrateBps_ = targetBitrateBps_;
  encoderFrameRate_ = uint32_t(config.frameRate);
  return kRTCVideoCodecOk;
}

void RTCVideoEncoderLibav::destroyCompressionSession() { compressionSession_.reset(); }

int RTCVideoEncoderLibav::encode(const RTCVideoFrame& frame,
                                 const RTCCodecSpecificInfoH264* codecSpecificInfo,
                                 const std::vector<RTCFrameType>& frameTypes) {
  if (!callback_ || !compressionSession_) return kRTCVideoCodecUninitialized;
  // Frames in any other kind of buffer, or with incomplete NV12 data, are refused here and not
  // converted.
  auto pixels = std::dynamic_pointer_cast<RTCCVPixelBuffer>(frame.buffer);
  if (!pixels || !pixels->pixelBuffer() || !RtcIsCompleteNV12(*pixels->pixelBuffer())) {
    log::write(log::Level::Error, "Failed to copy frame data.");
    return kRTCVideoCodecError;
  }
  // One request anywhere in the list is enough, and an empty list asks for no key frame.
  const bool keyFrame = std::find(frameTypes.begin(), frameTypes.end(),
                                  RTCFrameType::VideoFrameKey) != frameTypes.end();
  RTCCodecSpecificInfoH264 info =
      codecSpecificInfo ? *codecSpecificInfo : RTCCodecSpecificInfoH264{};
  // The encoder's own mode replaces the caller's, whether or not codec information was passed in.
  info.packetizationMode = packetizationMode_;
  // The adjuster may have moved the rate since the last picture. The frame rate is passed
  // unchanged, so this does nothing while the adjusted rate stays the same.
  setBitrateBps(bitrateAdjuster_.GetAdjustedBitrateBps(), encoderFrameRate_);
  if (!compressionSession_) return kRTCVideoCodecError;  // a rate change needed a new session
  std::vector<libav::EncodedPicture> pictures;
  const int64_t renderTimeMs = frame.timeStampNs / 1'000'000;
  const int status =
      compressionSession_->encode(*pixels->pixelBuffer(), renderTimeMs, keyFrame, pictures);
  if (status == AVERROR(EINVAL)) {
    log::write(log::Level::Error, "Failed to copy frame data.");
    return kRTCVideoCodecError;
  }
  // The current frame is lost and not tried again. The result is "no output" rather than an error,
  // and the new session takes over with the next frame.
  if (isEncoderMalfunction(status)) {
    log::write(log::Level::Error,
               "Encountered video encoder malfunction error. Resetting compression session.");
    resetCompressionSession();
    return kRTCVideoCodecNoOutput;
  }
  if (status < 0) {
    log::write(log::Level::Error, "Failed to encode frame with code: " + std::to_string(status));
    return kRTCVideoCodecError;
  }
  // An encoder may take a frame and give nothing back, so this still counts as success.
  if (pictures.empty()) log::write(log::Level::Info, codecLabel_ + " encode dropped frame.");
  for (const auto& picture : pictures) frameWasEncoded(picture, info, frame);
  return kRTCVideoCodecOk;
}

void RTCVideoEncoderLibav::frameWasEncoded(const libav::EncodedPicture& picture,
                                           RTCCodecSpecificInfoH264 info,
                                           const RTCVideoFrame& frame) {
  if (picture.keyFrame) log::write(log::Level::Info, "Generated keyframe");
  RTCEncodedImage image;
  image.buffer = std::make_shared<const std::vector<uint8_t>>(picture.data);
  // The size comes from the session, not from the frame, because the encoder may scale: a 640x480
  // frame leaves the H.263 encoder as 352x288.
  image.encodedWidth = compressionSession_->config().width;
  image.encodedHeight = compressionSession_->config().height;
  image.frameType = picture.keyFrame ? RTCFrameType::VideoFrameKey : RTCFrameType::VideoFrameDelta;
  image.captureTimeMs = frame.timeStampNs / 1'000'000;
  image.timeStamp = frame.timeStamp;
  image.rotation = frame.rotation;
  image.contentType = mode_ == RTCVideoCodecMode::Screensharing ? RTCVideoContentType::Screenshare
                                                                : RTCVideoContentType::Unspecified;
  image.flags = 255;
  // A negative value, or a codec that does not report QP, leaves the field empty.
  if (reportsQp() && picture.qp >= 0) image.qp = picture.qp;
  // Pictures the callback turns down are not counted, so they do not influence the adjusted
  // bitrate.
  if (callback_(image, info))
    bitrateAdjuster_.Update(picture.data.size());
  else
    log::write(log::Level::Error, "Encode callback failed");
}

int RTCVideoEncoderLibav::setBitrate(uint32_t bitrateKbit, uint32_t framerate) {
  // The target is stored even when no session is open. 500 kbit/s becomes 500,000 bit/s.
  targetBitrateBps_ = bitrateKbit * 1000;
  bitrateAdjuster_.SetTargetBitrateBps(targetBitrateBps_);
  if (maxAllowedFrameRate_ > 0 && framerate > maxAllowedFrameRate_) {
    warnAboveMaxFrameRate("Encoder frame rate setting ", framerate);
    framerate = maxAllowedFrameRate_;
  }
  setBitrateBps(bitrateAdjuster_.GetAdjustedBitrateBps(), framerate);
  return kRTCVideoCodecOk;
}

void RTCVideoEncoderLibav::setBitrateBps(uint32_t bitrateBps, uint32_t frameRate) {
  // encode() comes through here for each frame, so the comparison keeps an unchanged rate from
  // reaching the encoder, where it could cost a new session.
  if (encoderBitrateBps_ != bitrateBps || encoderFrameRate_ != frameRate)
    setEncoderBitrateBps(bitrateBps, frameRate);
}

void RTCVideoEncoderLibav::setEncoderBitrateBps(uint32_t bitrateBps, uint32_t frameRate) {
  // Nothing is recorded without a session; resetCompressionSession() sets both values when it
  // opens one.
  if (!compressionSession_) return;
  encoderBitrateBps_ = bitrateBps;
  encoderFrameRate_ = frameRate;
  const int bps = int(std::min<uint32_t>(bitrateBps, INT32_MAX));
  if (compressionSession_->setRate(bps, maxRateBpsFor(bitrateBps), int(std::max(frameRate, 1u))))
    return;
  // The encoder reads its rate only when opened: the next picture opens a new session.
  libav::EncoderConfig config = compressionSession_->config();
  std::string error;
  compressionSession_ = libav::EncoderSession::open(config, &error);
  if (!compressionSession_)
    log::write(log::Level::Error, "Failed to create compression session: " + error);
}

int RTCVideoEncoderLibav::releaseEncoder() {
  destroyCompressionSession();
  // Starting again is not enough after this: encode() refuses to work until a callback is set as
  // well.
  callback_ = nullptr;
  return kRTCVideoCodecOk;
}

std::optional<RTCVideoEncoderQpThresholds> RTCVideoEncoderLibav::scalingSettings() const {
  return RTCVideoEncoderQpThresholds{28, 39};
}

std::string RTCVideoEncoderLibav::implementationName() const {
  return kRTCVideoCodecImplementationName;
}

// Returns the settings of the open session, including the codec's own choices, or nothing before a
// start and after a release.
std::optional<libav::EncoderConfig> RTCVideoEncoderLibav::sessionConfig() const {
  if (!compressionSession_) return std::nullopt;
  return compressionSession_->config();
}
