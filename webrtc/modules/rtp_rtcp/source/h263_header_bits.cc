/*
 * Converts between raw bytes and the fields of two H.263 headers, the picture header and the
 * 2-byte RTP payload header. The picture header is read in sequence, so the order of the reads is
 * the bit layout. The payload header is packed and unpacked with shifts on one 16-bit big-endian
 * word. No state is kept between calls.
 */
#include "webrtc/modules/rtp_rtcp/source/h263_header_bits.h"

#include "webrtc/rtc_base/bit_buffer.h"

namespace webrtc {

int H263HeaderBits::ReadPictureHeader(const uint8_t* data, size_t size, H263PictureHeader* header) {
  if (size < kPictureHeaderSize) return kPictureHeaderTooShort;
  // Seven bytes hold every field read below, so no read can fail.
  BitBuffer bits(data, kPictureHeaderSize);
  // The start code is skipped without being compared, so the caller must know that a picture
  // begins here. With it, the reads take 50 of the 56 bits.
  bits.ConsumeBits(22);  // picture start code
  bits.ReadBits(header->temporal_reference, 8);
  bits.ConsumeBits(2);  // fixed type bits
  bits.ReadBits(header->split_screen, 1);
  bits.ReadBits(header->document_camera, 1);
  bits.ReadBits(header->freeze_release, 1);
  bits.ReadBits(header->source_format, 3);
  bits.ReadBits(header->picture_coding_type, 1);
  bits.ReadBits(header->umv, 1);
  bits.ReadBits(header->sac, 1);
  bits.ReadBits(header->ap, 1);
  bits.ReadBits(header->pb, 1);
  bits.ReadBits(header->pquant, 5);
  bits.ReadBits(header->cpm, 1);
  bits.ReadBits(header->pei, 1);
  return 0;
}

H263HeaderBits::PictureSize H263HeaderBits::SourceFormatSize(uint32_t sourceFormat) {
  switch (sourceFormat) {
    case 1:
      return {128, 96};
    case 2:
      return {176, 144};
    case 3:
      return {352, 288};
    case 4:
      return {704, 576};
    case 5:
      return {1408, 1152};
    default:
      return {0, 0};
  }
}

H263PayloadHeader H263HeaderBits::ReadPayloadHeader(const uint8_t* data) {
  // The first byte is the high one: bytes 0x04 0x00 give 0x0400, which sets p and leaves the other
  // fields 0.
  const uint32_t word = uint32_t(data[0]) << 8 | data[1];
  H263PayloadHeader header;
  header.rr = word >> 11;
  header.p = (word >> 10) & 1;
  header.v = (word >> 9) & 1;
  header.plen = (word >> 3) & 0x3F;
  header.pebit = word & 7;
  return header;
}

void H263HeaderBits::WritePayloadHeader(const H263PayloadHeader& header, uint8_t* out) {
  // The masks keep an oversized value from spilling into its neighbours; a plen of 64, for
  // example, is written as 0.
  const uint32_t word = (header.rr & 0x1F) << 11 | (header.p & 1) << 10 | (header.v & 1) << 9 |
                        (header.plen & 0x3F) << 3 | (header.pebit & 7);
  out[0] = uint8_t(word >> 8);
  out[1] = uint8_t(word);
}

}  // namespace webrtc
