/*
 * Chooses between an H.264 and an H.263 factory pair and makes the encoders and decoders
 * themselves. The trial string goes through one shared test, so the encoder and decoder sides
 * agree on the codec when they are given the same string. Each codec has one list of infos,
 * offered by both its encoder and its decoder factory. The H.264 decoder factory also passes its
 * delegate on to the decoders it makes.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec_factories.h"

#include "webrtc/sdk/objc/components/video_codec/rtc_h263_profile_level_id.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h263.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h264.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_h263.h"
#include "webrtc/sdk/objc/components/video_codec/rtc_video_encoder_h264.h"

namespace {
// The whole string is compared, so "03" or "3 " does not select H.263.
bool selectsH263(const std::string& trial) { return trial == "3"; }

std::vector<RTCVideoCodecInfo> h264Infos() {
  return RTCVideoCodecInfosOf(kRTCVideoCodecH264Name,
                              kRTCMaxSupportedH264ProfileLevelConstrainedHigh,
                              kRTCMaxSupportedH264ProfileLevelConstrainedBaseline);
}

std::vector<RTCVideoCodecInfo> h263Infos() {
  return RTCVideoCodecInfosOf(kRTCVideoCodecH263Name,
                              kRTCMaxSupportedH263ProfileLevelConstrainedHigh,
                              kRTCMaxSupportedH263ProfileLevelConstrainedBaseline);
}
}  // namespace

std::vector<RTCVideoCodecInfo> RTCVideoCodecInfosOf(const std::string& name,
                                                    const std::string& constrainedHigh,
                                                    const std::string& constrainedBaseline) {
  std::vector<RTCVideoCodecInfo> infos;
  // The order here is the order of the returned list, with constrained high first. The two entries
  // differ in nothing but profile-level-id.
  for (const std::string& profileLevelId : {constrainedHigh, constrainedBaseline})
    infos.push_back({name,
                     {{"profile-level-id", profileLevelId},
                      {"level-asymmetry-allowed", "1"},
                      {"packetization-mode", "1"}}});
  return infos;
}

std::vector<RTCVideoCodecInfo> RTCVideoEncoderFactoryH264::supportedCodecs() const {
  return h264Infos();
}
// The info is passed on whole because the encoder takes its profile and level from the parameters.
std::shared_ptr<RTCVideoEncoder> RTCVideoEncoderFactoryH264::createEncoder(
    const RTCVideoCodecInfo& info) {
  return RTCVideoEncoderH264::initWithCodecInfo(info);
}

std::vector<RTCVideoCodecInfo> RTCVideoDecoderFactoryH264::supportedCodecs() const {
  return h264Infos();
}
std::shared_ptr<RTCVideoDecoder> RTCVideoDecoderFactoryH264::createDecoder(
    const RTCVideoCodecInfo&) {
  auto decoder = std::make_shared<RTCVideoDecoderH264>();
  // The delegate is read once, at creation. A later setDelegate() on the factory does not reach
  // this decoder, which has to be given the new delegate itself.
  decoder->setDelegate(delegate());
  return decoder;
}
std::weak_ptr<RTCVideoDecoderH264Protocol> RTCVideoDecoderFactoryH264::delegate() const {
  // The weak pointer is copied under the lock and does not keep the delegate alive, so a caller
  // must lock() it and be ready for null.
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}
void RTCVideoDecoderFactoryH264::setDelegate(std::weak_ptr<RTCVideoDecoderH264Protocol> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::vector<RTCVideoCodecInfo> RTCVideoEncoderFactoryH263::supportedCodecs() const {
  return h263Infos();
}
std::shared_ptr<RTCVideoEncoder> RTCVideoEncoderFactoryH263::createEncoder(
    const RTCVideoCodecInfo& info) {
  return RTCVideoEncoderH263::initWithCodecInfo(info);
}

std::vector<RTCVideoCodecInfo> RTCVideoDecoderFactoryH263::supportedCodecs() const {
  return h263Infos();
}
std::shared_ptr<RTCVideoDecoder> RTCVideoDecoderFactoryH263::createDecoder(
    const RTCVideoCodecInfo&) {
  return std::make_shared<RTCVideoDecoderH263>();
}

std::shared_ptr<RTCVideoEncoderFactory> CreateBuiltinVideoEncoderFactory(const std::string& trial) {
  if (selectsH263(trial)) return std::make_shared<RTCVideoEncoderFactoryH263>();
  return std::make_shared<RTCVideoEncoderFactoryH264>();
}

std::shared_ptr<RTCVideoDecoderFactory> CreateBuiltinVideoDecoderFactory(const std::string& trial) {
  if (selectsH263(trial)) return std::make_shared<RTCVideoDecoderFactoryH263>();
  return std::make_shared<RTCVideoDecoderFactoryH264>();
}
