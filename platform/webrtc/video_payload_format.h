#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/webrtc/rtp_stages.h"
#include "webrtc/api/video/video_codec_type.h"

namespace platform::rtc {

// One RTP payload of a video frame and whether it is the frame's last packet.
struct VideoRtpPayload {
  std::vector<uint8_t> bytes;
  bool marker = false;
};

// Cuts one encoded frame into the RTP payloads of the send stream's codec. An encoded frame is
// a byte stream of NAL units behind start codes for H.264 and H.265, and one picture for H.263.
class VideoPacketizer {
 public:
  virtual ~VideoPacketizer() = default;
  virtual std::vector<VideoRtpPayload> packetize(const std::vector<uint8_t>& frame) = 0;
};

// The receive side of a codec's payload format: reads each packet as it arrives and joins the
// packets of a complete frame back into an encoded frame. One per receive stream, since some
// formats remember what earlier packets carried.
class VideoDepacketizer {
 public:
  enum class Action { Insert, Drop, RequestKeyFrame };

  virtual ~VideoDepacketizer() = default;
  // Rewrites `payload` into what frame assembly joins and tells what the packet carries.
  virtual Action depacketize(std::vector<uint8_t>& payload, VideoPacketInfo& info) = 0;
  virtual bool isKeyFrame(const std::vector<VideoPacketInfo>& packets) const = 0;
  // The encoded frame from its packets' rewritten payloads in sequence order; empty when they
  // do not make one.
  virtual std::vector<uint8_t> assemble(
      const std::vector<std::vector<uint8_t>>& payloads) const = 0;
};

// The payload format of a negotiated codec; none for a codec this engine does not carry.
std::unique_ptr<VideoPacketizer> createVideoPacketizer(webrtc::VideoCodecType type,
                                                       size_t maxPayload = 1200);
std::unique_ptr<VideoDepacketizer> createVideoDepacketizer(webrtc::VideoCodecType type);

// Splits a byte stream at its start codes into NAL units without them.
std::vector<std::vector<uint8_t>> splitAnnexB(const std::vector<uint8_t>& stream);
// NAL units behind 4-byte start codes.
std::vector<uint8_t> joinAnnexB(const std::vector<std::vector<uint8_t>>& nalus);

}  // namespace platform::rtc
