#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc {

class H265PpsParser {
 public:
  // `data` is the PPS NAL unit after its 2-byte header; true with both ids read.
  static bool ParsePpsIds(const uint8_t* data, size_t length, uint32_t* pps_id, uint32_t* sps_id);
  // `data` is a slice segment after its 2-byte NAL unit header, read as it stands: only the
  // first bits of the header are needed, and they come before any emulation prevention.
  static std::optional<uint32_t> ParsePpsIdFromSlice(const uint8_t* data, size_t length,
                                                     uint8_t nalu_type);
};

}  // namespace webrtc
