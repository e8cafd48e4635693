#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/sdk/objc/components/video_codec/rtc_video_codec.h"

// The field trial that chooses the video codec pair of a peer connection factory.
inline constexpr const char* kRTCVideoCodecTypeFieldTrial = "QRTC.Video.Codec.Type";

// Two codec infos of `name`: constrained high, then constrained baseline, each with its
// profile-level-id, level asymmetry allowed and packetization mode 1.
std::vector<RTCVideoCodecInfo> RTCVideoCodecInfosOf(const std::string& name,
                                                    const std::string& constrainedHigh,
                                                    const std::string& constrainedBaseline);

class RTCVideoEncoderFactoryH264 : public RTCVideoEncoderFactory {
 public:
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;
  std::shared_ptr<RTCVideoEncoder> createEncoder(const RTCVideoCodecInfo& info) override;
};

class RTCVideoDecoderH264Protocol;

class RTCVideoDecoderFactoryH264 : public RTCVideoDecoderFactory {
 public:
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;
  // A decoder that hands the SEI it finds to the factory's delegate of the moment.
  std::shared_ptr<RTCVideoDecoder> createDecoder(const RTCVideoCodecInfo& info) override;

  std::weak_ptr<RTCVideoDecoderH264Protocol> delegate() const;
  void setDelegate(std::weak_ptr<RTCVideoDecoderH264Protocol> delegate);

 private:
  // Decoders are made on the engine's threads while an application may set the delegate.
  mutable std::mutex mutex_;
  std::weak_ptr<RTCVideoDecoderH264Protocol> delegate_;
};

class RTCVideoEncoderFactoryH263 : public RTCVideoEncoderFactory {
 public:
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;
  std::shared_ptr<RTCVideoEncoder> createEncoder(const RTCVideoCodecInfo& info) override;
};

class RTCVideoDecoderFactoryH263 : public RTCVideoDecoderFactory {
 public:
  std::vector<RTCVideoCodecInfo> supportedCodecs() const override;
  // The info is not looked at: there is one H.263 decoder.
  std::shared_ptr<RTCVideoDecoder> createDecoder(const RTCVideoCodecInfo& info) override;
};

// The codec pair of a peer connection factory, from the value of the codec-type field trial:
// exactly "3" selects H.263, anything else (or nothing) H.264. Encoders and decoders always
// come from the same pair.
std::shared_ptr<RTCVideoEncoderFactory> CreateBuiltinVideoEncoderFactory(const std::string& trial);
std::shared_ptr<RTCVideoDecoderFactory> CreateBuiltinVideoDecoderFactory(const std::string& trial);
