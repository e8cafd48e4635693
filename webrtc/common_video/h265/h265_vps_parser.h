#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc {

class H265VpsParser {
 public:
  // `data` is the VPS NAL unit after its 2-byte header.
  static std::optional<uint32_t> ParseVpsId(const uint8_t* data, size_t length);
};

}  // namespace webrtc
