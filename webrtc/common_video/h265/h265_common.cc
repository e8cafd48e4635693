/*
 * Locates the NAL units of a start-code byte stream and strips emulation-prevention bytes from a
 * unit's payload, which the parameter-set parsers need before reading bits.
 */
#include "webrtc/common_video/h265/h265_common.h"

namespace webrtc {

std::vector<NaluIndex> H265FindNaluIndices(const uint8_t* buffer, size_t size) {
  std::vector<NaluIndex> indices;
  if (size < 3) return indices;
  // A start code in the last three bytes has no payload after it and is not reported.
  const size_t end = size - 3;
  for (size_t i = 0; i < end;) {
    // A byte above 1 cannot belong to a start code, so all three positions are passed at once.
    if (buffer[i + 2] > 1) {
      i += 3;
    } else if (buffer[i + 2] == 1 && buffer[i + 1] == 0 && buffer[i] == 0) {
      NaluIndex index{i, i + 3, 0};
      // Counts a fourth, leading zero as part of the start code. In 00 00 01 AA BB 00 00 00 01 CC
      // the second unit starts at 5, which gives the first a payload of 2 bytes.
      if (index.start_offset > 0 && buffer[index.start_offset - 1] == 0) --index.start_offset;
      if (!indices.empty()) {
        indices.back().payload_size = index.start_offset - indices.back().payload_start_offset;
      }
      indices.push_back(index);
      i += 3;
    } else {
      ++i;
    }
  }
  if (!indices.empty()) indices.back().payload_size = size - indices.back().payload_start_offset;
  return indices;
}

std::vector<uint8_t> H265ParseRbsp(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length);
  for (size_t i = 0; i < length;) {
    if (length - i >= 3 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(data[i++]);
    }
  }
  return out;
}

}  // namespace webrtc
