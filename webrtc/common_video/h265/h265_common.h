#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

enum H265NaluType : uint8_t {
  kH265TrailN = 0,
  kH265TrailR = 1,
  kH265BlaWLp = 16,
  kH265IdrWRadl = 19,
  kH265IdrNLp = 20,
  kH265Cra = 21,
  kH265RsvIrapVcl23 = 23,
  kH265Vps = 32,
  kH265Sps = 33,
  kH265Pps = 34,
  kH265Ap = 48,
  kH265Fu = 49,
};

// Where one NAL unit of a byte stream with start codes lies.
struct NaluIndex {
  uint64_t start_offset;          // of the start code
  uint64_t payload_start_offset;  // first byte after the start code
  uint64_t payload_size;
};

std::vector<NaluIndex> H265FindNaluIndices(const uint8_t* buffer, size_t size);

// The bytes with every emulation-prevention byte (the 03 after two zero bytes) removed.
std::vector<uint8_t> H265ParseRbsp(const uint8_t* data, size_t length);

}  // namespace webrtc
