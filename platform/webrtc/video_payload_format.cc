/*
 * Cuts encoded frames into RTP payloads and rebuilds them, with one implementation per payload
 * format behind two small interfaces chosen by codec type. H.264 works on NAL units split from the
 * byte stream, while H.265 and H.263 go through the codec library. On the receive side depacketize
 * runs once per packet, rewriting the payload and noting what it carries; isKeyFrame and assemble
 * later work on the notes and payloads of a whole frame. The H.265 side also carries a parameter
 * set tracker from packet to packet.
 */
#include "platform/webrtc/video_payload_format.h"

#include <variant>

#include "platform/log/log.h"
#include "webrtc/call/rtp_payload_params.h"
#include "webrtc/common_video/h265/h265_common.h"
#include "webrtc/modules/rtp_rtcp/source/create_video_rtp_depacketizer.h"
#include "webrtc/modules/rtp_rtcp/source/rtp_format.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

namespace platform::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// One packet object serves the whole loop. Its payload is moved out each time, so NextPacket has
// to fill it afresh.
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

// RTP carries NAL units without start codes, so the frame is split at them first. A frame without
// any NAL unit gives no payloads.
class H264PayloadPacketizer : public VideoPacketizer {
 public:
  explicit H264PayloadPacketizer(size_t maxPayload) : packetizer_(maxPayload) {}
  std::vector<VideoRtpPayload> packetize(const Bytes& frame) override {
    std::vector<VideoRtpPayload> out;
    for (auto& bytes : packetizer_.packetize(splitAnnexB(frame))) out.push_back({std::move(bytes)});
    // The H.264 packetizer returns bare bytes, so the marker that ends the frame is set here, on
    // the last payload.
    if (!out.empty()) out.back().marker = true;
    return out;
  }

 private:
  H264Packetizer packetizer_;
};

// Leaves each payload as it arrived and puts NAL units together in assemble, where all payloads of
// the frame are at hand.
class H264PayloadDepacketizer : public VideoDepacketizer {
 public:
  Action depacketize(Bytes& payload, VideoPacketInfo& info) override {
    if (payload.empty()) return Action::Drop;
    // Replaces the whole info, whereas the H.265 and H.263 classes set startsFrame and keyParts
    // and leave its other fields as the caller had them.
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

// The packetizers of the engine's codec library, chosen by codec type with the RTP video
// header the sender builds for a frame of that codec.
class LibraryPacketizer : public VideoPacketizer {
 public:
  LibraryPacketizer(webrtc::VideoCodecType type, size_t maxPayload)
      : type_(type), limits_{int32_t(maxPayload), 0, 0, 0} {
    // The header depends on the codec type and not on the frame, so it is built once and used for
    // each frame.
    webrtc::CodecSpecificInfo info;
    info.codecType = type;
    info.codecSpecific.H265.packetization_mode = webrtc::H265PacketizationMode::NonInterleaved;
    header_ = webrtc::RtpPayloadParams::GetRtpVideoHeader({}, &info);
  }
  std::vector<VideoRtpPayload> packetize(const Bytes& frame) override {
    // A library packetizer works through a single frame, so each call makes a new one.
    auto packetizer = webrtc::RtpPacketizer::Create(type_, frame, limits_, header_);
    return packetizer ? drain(*packetizer) : std::vector<VideoRtpPayload>{};
  }

 private:
  webrtc::VideoCodecType type_;
  webrtc::PayloadSizeLimits limits_;
  webrtc::RTPVideoHeader header_;
};

// A frame of H.265 is a key frame when its packets carry an IDR picture and both of the
// parameter sets it needs.
enum H265KeyPart : uint8_t { kIdr = 1, kSps = 2, kPps = 4, kAllKeyParts = 7 };

// Gathers the parts of one packet as bits. A packet with SPS and PPS gives 2 + 4 = 6 and a later
// one with the IDR picture gives 1; joined over the frame they make 7, all that a key frame needs.
// A VPS is not counted.
uint8_t h265KeyParts(const webrtc::RTPVideoHeaderH265& h265) {
  uint8_t parts = 0;
  // Bounded by the array as well as by the stated length, so a larger length does not read past
  // its end.
  for (uint64_t i = 0; i < h265.nalus_length && i < h265.nalus.size(); ++i) {
    const uint8_t type = h265.nalus[i].type;
    // A CRA picture counts as IDR here, since decoding can begin at it as well.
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
    auto parsed = depacketizer_->Parse(webrtc::CopyOnWriteBuffer(std::move(payload)));
    // A moved-from vector has no defined content; clearing it means that a packet that is not
    // inserted leaves an empty payload.
    payload.clear();
    if (!parsed || parsed->video_payload.empty()) return Action::Drop;
    // The tracker's output, not the parsed payload, is what assemble later joins. It is also given
    // the video header, so the header is read below only after this call.
    auto fixed = tracker_.CopyAndFixBitstream(parsed->video_payload.cdata(),
                                              parsed->video_payload.size(), &parsed->video_header);
    if (fixed.action == webrtc::H265VpsSpsPpsTracker::kRequestKeyframe)
      return Action::RequestKeyFrame;
    if (fixed.action != webrtc::H265VpsSpsPpsTracker::kInsert) return Action::Drop;
    payload = std::move(fixed.bitstream);
    info.startsFrame = parsed->video_header.is_first_packet_in_frame;
    const auto* h265 =
        std::get_if<webrtc::RTPVideoHeaderH265>(&parsed->video_header.video_type_header);
    // Without an H.265 header in the variant the packet counts as carrying no key parts.
    info.keyParts = h265 ? h265KeyParts(*h265) : 0;
    return Action::Insert;
  }
  bool isKeyFrame(const std::vector<VideoPacketInfo>& packets) const override {
    uint8_t parts = 0;
    for (const auto& p : packets) parts |= p.keyParts;
    // Warns when a picture to start from came without both parameter sets: parts of 3, IDR and
    // SPS, logs SPS 1 and PPS 0 and returns false. Parameter sets alone, 6, return false without a
    // warning.
    if (parts != kAllKeyParts && (parts & kIdr)) {
      platform::log::logf(platform::log::Level::Warning,
                          "Received H.265-IDR frame (SPS: %d, PPS: %d). Treating as delta frame "
                          "since WebRTC-SpsPpsIdrIsH265Keyframe is always enabled.",
                          (parts & kSps) ? 1 : 0, (parts & kPps) ? 1 : 0);
    }
    return parts == kAllKeyParts;
  }
  // The tracker already put start codes in front of every NAL unit.
  Bytes assemble(const std::vector<Bytes>& payloads) const override {
    return concatenate(payloads);
  }

 private:
  std::unique_ptr<webrtc::VideoRtpDepacketizer> depacketizer_ =
      webrtc::CreateVideoRtpDepacketizer(webrtc::VideoCodecType::H265);
  webrtc::H265VpsSpsPpsTracker tracker_;
};

// Unlike the H.265 class, this one inserts a packet whose media is empty; dropping it would look
// like a gap in the sequence.
class H263PayloadDepacketizer : public VideoDepacketizer {
 public:
  Action depacketize(Bytes& payload, VideoPacketInfo& info) override {
    auto parsed = depacketizer_->Parse(webrtc::CopyOnWriteBuffer(std::move(payload)));
    payload.clear();
    if (!parsed) return Action::Drop;
    // A packet that ended inside its own headers carries no media but keeps its place.
    payload = parsed->video_payload.ToVector();
    info.startsFrame = parsed->video_header.is_first_packet_in_frame;
    info.keyParts = parsed->video_header.frame_type == webrtc::VideoFrameType::kVideoFrameKey;
    return Action::Insert;
  }
  bool isKeyFrame(const std::vector<VideoPacketInfo>& packets) const override {
    // The first packet alone decides, as the picture's header stands at its start; the check for
    // an empty list guards front().
    return !packets.empty() && packets.front().keyParts;
  }
  Bytes assemble(const std::vector<Bytes>& payloads) const override {
    return concatenate(payloads);
  }

 private:
  std::unique_ptr<webrtc::VideoRtpDepacketizer> depacketizer_ =
      webrtc::CreateVideoRtpDepacketizer(webrtc::VideoCodecType::H263);
};

}  // namespace

std::unique_ptr<VideoPacketizer> createVideoPacketizer(webrtc::VideoCodecType type,
                                                       size_t maxPayload) {
  switch (type) {
    case webrtc::VideoCodecType::H264:
      return std::make_unique<H264PayloadPacketizer>(maxPayload);
    case webrtc::VideoCodecType::H265:
    case webrtc::VideoCodecType::H263:  // cut in fixed chunks whatever the limit
      return std::make_unique<LibraryPacketizer>(type, maxPayload);
    default:
      return nullptr;
  }
}

// H.265 and H.263 share a packetizer class but not a depacketizer, since only H.265 needs the
// tracker and collects its key parts over several packets.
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

// The H.265 finder serves H.264 too because both use the same start codes, of three or four bytes.
// 00 00 00 01 67 42 00 00 01 68 gives the units 67 42 and 68. Bytes ahead of the first start code
// belong to no unit, so a stream without one gives an empty list.
std::vector<Bytes> splitAnnexB(const Bytes& stream) {
  std::vector<Bytes> nalus;
  for (const auto& index : webrtc::H265FindNaluIndices(stream.data(), stream.size())) {
    const auto* start = stream.data() + index.payload_start_offset;
    nalus.emplace_back(start, start + index.payload_size);
  }
  return nalus;
}

// Writes four-byte start codes whatever the source had, so splitting and joining can lengthen a
// stream: the ten bytes of the splitAnnexB example come back as eleven.
Bytes joinAnnexB(const std::vector<Bytes>& nalus) {
  Bytes out;
  for (const auto& nalu : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nalu.begin(), nalu.end());
  }
  return out;
}

}  // namespace platform::rtc
