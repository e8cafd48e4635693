#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "webrtc/modules/rtp_rtcp/source/rtp_video_header.h"

namespace webrtc {

// Remembers the parameter sets a video receiver has seen, refuses the first packet of a key
// picture whose sets are missing, and turns packet payloads into a byte stream with start
// codes. One per receive stream, called on its packet path only.
class H265VpsSpsPpsTracker {
 public:
  enum PacketAction { kInsert = 0, kDrop = 1, kRequestKeyframe = 2 };
  struct FixedBitstream {
    PacketAction action = kDrop;
    std::vector<uint8_t> bitstream;  // filled only for kInsert
  };

  // `video_header` must hold the H.265 alternative; its size may be updated.
  FixedBitstream CopyAndFixBitstream(const uint8_t* data, size_t size,
                                     RTPVideoHeader* video_header);

 private:
  struct VpsInfo {};
  struct PpsInfo {
    int32_t sps_id = -1;
  };
  struct SpsInfo {
    int32_t vps_id = -1;
    int32_t width = -1;
    int32_t height = -1;
  };

  bool RecordAndCheck(const RTPVideoHeaderH265& h265, RTPVideoHeader& header);

  std::map<uint32_t, VpsInfo> vps_data_;
  std::map<uint32_t, PpsInfo> pps_data_;
  std::map<uint32_t, SpsInfo> sps_data_;
};

}  // namespace webrtc
