#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

// The picture layer's header without the extended type, from the first 7 bytes of a picture.
struct H263PictureHeader {
  uint32_t temporal_reference = 0;
  uint32_t split_screen = 0;
  uint32_t document_camera = 0;
  uint32_t freeze_release = 0;
  uint32_t source_format = 0;
  uint32_t picture_coding_type = 0;  // 0 INTRA, 1 INTER
  uint32_t umv = 0;
  uint32_t sac = 0;
  uint32_t ap = 0;
  uint32_t pb = 0;
  uint32_t pquant = 0;
  uint32_t cpm = 0;
  uint32_t pei = 0;
};

// The 2-byte payload header that starts every H.263 RTP payload.
struct H263PayloadHeader {
  uint32_t rr = 0;     // 5 bits, reserved
  uint32_t p = 0;      // picture or GOB start whose two zero bytes were left out
  uint32_t v = 0;      // a VRC byte follows
  uint32_t plen = 0;   // 6 bits: bytes of extra picture header
  uint32_t pebit = 0;  // 3 bits
};

class H263HeaderBits {
 public:
  static constexpr size_t kPictureHeaderSize = 7;
  static constexpr size_t kPayloadHeaderSize = 2;
  static constexpr int kPictureHeaderTooShort = 22;

  // 0, or kPictureHeaderTooShort when fewer than 7 bytes are given.
  static int ReadPictureHeader(const uint8_t* data, size_t size, H263PictureHeader* header);
  struct PictureSize {
    uint16_t width, height;
  };
  // The size a picture header's source format names; 0 by 0 for 0, 6 and 7, which name none.
  static PictureSize SourceFormatSize(uint32_t sourceFormat);
  // `size` must be at least 2.
  static H263PayloadHeader ReadPayloadHeader(const uint8_t* data);
  static void WritePayloadHeader(const H263PayloadHeader& header, uint8_t* out);
};

}  // namespace webrtc
