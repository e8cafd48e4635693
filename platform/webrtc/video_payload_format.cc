#include "platform/webrtc/video_payload_format.h"

#include <variant>

#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h263.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format_h265.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

namespace platform::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<VideoRtpPayload> drain(webrtc::RtpPacketizer& packetizer) {
  std::vector<VideoRtpPayload> out;
  out.reserve(packetizer.NumPackets());
  webrtc::RtpPacketToSend packet;
  while (packetizer.NextPacket(&packet)) out.push_back({std::move(packet.payload), packet.marker});
  return out;
}

Bytes concatenate(const std::vector<Bytes>& payloads) {
  size_t size = 0;
  for (const auto& p : payloads) size += p.size();
  Bytes out;
  out.reserve(size);
  for (const auto& p : payloads) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class H264PayloadPacketizer : public VideoPacketizer {
 public:
  explicit H264PayloadPacketizer(size_t maxPayload) : packetizer_(maxPayload) {}
  std::vector<VideoRtpPayload> packetize(const Bytes& frame) override {
    std::vector<VideoRtpPayload> out;
    for (auto& bytes : packetizer_.packetize(splitAnnexB(frame))) out.push_back({std::move(bytes)});
    if (!out.empty()) out.back().marker = true;
    return out;
  }

 private:
  H264Packetizer packetizer_;
};

class H264PayloadDepacketizer : public VideoDepacketizer {
 public:
  Action depacketize(Bytes& payload, VideoPacketInfo& info) override {
    if (payload.empty()) return Action::Drop;
    info = h264PacketInfo(payload);
    return Action::Insert;
  }
  bool isKeyFrame(const std::vector<VideoPacketInfo>& packets) const override {
    for (const auto& p : packets)
      if (p.keyParts) return true;
    return false;
  }
  Bytes assemble(const std::vector<Bytes>& payloads) const override {
    return joinAnnexB(depacketizeH264(payloads));
  }
};

class H265PayloadPacketizer : public VideoPacketizer {
 public:
  explicit H265PayloadPacketizer(size_t maxPayload) : maxPayload_(int32_t(maxPayload)) {}
  std::vector<VideoRtpPayload> packetize(const Bytes& frame) override {
    webrtc::RtpPacketizerH265 packetizer(frame, {maxPayload_, 0, 0, 0},
                                         webrtc::H265PacketizationMode::NonInterleaved);
    return drain(packetizer);
  }

 private:
  int32_t maxPayload_;
};

// A frame of H.265 is a key frame when its packets carry an IDR picture and both of the
// parameter sets it needs.
enum H265KeyPart : uint8_t { kIdr = 1, kSps = 2, kPps = 4, kAllKeyParts = 7 };

uint8_t h265KeyParts(const webrtc::RTPVideoHeaderH265& h265) {
  uint8_t parts = 0;
  for (uint64_t i = 0; i < h265.nalus_length && i < h265.nalus.size(); ++i) {
    const uint8_t type = h265.nalus[i].type;
    if (type == webrtc::kH265IdrWRadl || type == webrtc::kH265IdrNLp || type == webrtc::kH265Cra)
      parts |= kIdr;
    if (type == webrtc::kH265Sps) parts |= kSps;
    if (type == webrtc::kH265Pps) parts |= kPps;
  }
  return parts;
}

class H265PayloadDepacketizer : public VideoDepacketizer {
 public:
  Action depacketize(Bytes& payload, VideoPacketInfo& info) override {
    auto parsed = depacketizer_.Parse(webrtc::CopyOnWriteBuffer(std::move(payload)));
    payload.clear();
    if (!parsed || parsed->video_payload.empty()) return Action::Drop;
    auto fixed = tracker_.CopyAndFixBitstream(parsed->video_payload.cdata(),
                                              parsed->video_payload.size(), &parsed->video_header);
    if (fixed.action == webrtc::H265VpsSpsPpsTracker::kRequestKeyframe)
      return Action::RequestKeyFrame;
    if (fixed.action != webrtc::H265VpsSpsPpsTracker::kInsert) return Action::Drop;
    payload = std::move(fixed.bitstream);
    info.startsFrame = parsed->video_header.is_first_packet_in_frame;
    const auto* h265 =
        std::get_if<webrtc::RTPVideoHeaderH265>(&parsed->video_header.video_type_header);
    info.keyParts = h265 ? h265KeyParts(*h265) : 0;
    return Action::Insert;
  }
  bool isKeyFrame(const std::vector<VideoPacketInfo>& packets) const override {
    uint8_t parts = 0;
    for (const auto& p : packets) parts |= p.keyParts;
    return parts == kAllKeyParts;
  }
  // The tracker already put start codes in front of every NAL unit.
  Bytes assemble(const std::vector<Bytes>& payloads) const override {
    return concatenate(payloads);
  }

 private:
  webrtc::VideoRtpDepacketizerH265 depacketizer_;
  webrtc::H265VpsSpsPpsTracker tracker_;
};

class H263PayloadPacketizer : public VideoPacketizer {
 public:
  // The payload format cuts fixed chunks whatever the limit.
  std::vector<VideoRtpPayload> packetize(const Bytes& frame) override {
    webrtc::RtpPacketizerH263 packetizer(frame, {}, webrtc::H263PacketizationMode::Rfc4629);
    return drain(packetizer);
  }
};

class H263PayloadDepacketizer : public VideoDepacketizer {
 public:
  Action depacketize(Bytes& payload, VideoPacketInfo& info) override {
    auto parsed = depacketizer_.Parse(webrtc::CopyOnWriteBuffer(std::move(payload)));
    payload.clear();
    if (!parsed) return Action::Drop;
    // A packet that ended inside its own headers carries no media but keeps its place.
    payload = parsed->video_payload.ToVector();
    info.startsFrame = parsed->video_header.is_first_packet_in_frame;
    info.keyParts = parsed->video_header.frame_type == webrtc::VideoFrameType::kVideoFrameKey;
    return Action::Insert;
  }
  bool isKeyFrame(const std::vector<VideoPacketInfo>& packets) const override {
    return !packets.empty() && packets.front().keyParts;
  }
  Bytes assemble(const std::vector<Bytes>& payloads) const override {
    return concatenate(payloads);
  }

 private:
  webrtc::VideoRtpDepacketizerH263 depacketizer_;
};

}  // namespace

std::unique_ptr<VideoPacketizer> createVideoPacketizer(webrtc::VideoCodecType type,
                                                       size_t maxPayload) {
  switch (type) {
    case webrtc::VideoCodecType::H264:
      return std::make_unique<H264PayloadPacketizer>(maxPayload);
    case webrtc::VideoCodecType::H265:
      return std::make_unique<H265PayloadPacketizer>(maxPayload);
    case webrtc::VideoCodecType::H263:
      return std::make_unique<H263PayloadPacketizer>();
    default:
      return nullptr;
  }
}

std::unique_ptr<VideoDepacketizer> createVideoDepacketizer(webrtc::VideoCodecType type) {
  switch (type) {
    case webrtc::VideoCodecType::H264:
      return std::make_unique<H264PayloadDepacketizer>();
    case webrtc::VideoCodecType::H265:
      return std::make_unique<H265PayloadDepacketizer>();
    case webrtc::VideoCodecType::H263:
      return std::make_unique<H263PayloadDepacketizer>();
    default:
      return nullptr;
  }
}

std::vector<Bytes> splitAnnexB(const Bytes& stream) {
  std::vector<Bytes> nalus;
  for (const auto& index : webrtc::H265FindNaluIndices(stream.data(), stream.size())) {
    const auto* start = stream.data() + index.payload_start_offset;
    nalus.emplace_back(start, start + index.payload_size);
  }
  return nalus;
}

Bytes joinAnnexB(const std::vector<Bytes>& nalus) {
  Bytes out;
  for (const auto& nalu : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nalu.begin(), nalu.end());
  }
  return out;
}

}  // namespace platform::rtc
