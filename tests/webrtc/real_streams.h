#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "webrtc/common_video/h265/h265_common.h"

namespace webrtc::test {

using Bytes = std::vector<uint8_t>;

// A stream of tests/webrtc/fixtures (see the README there).
inline Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(RTC_CODEC_FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Nalu {
  uint8_t type;
  Bytes bytes;  // with its 2-byte header
};

inline std::vector<Nalu> NalusOf(const Bytes& stream) {
  std::vector<Nalu> nalus;
  for (const auto& index : H265FindNaluIndices(stream.data(), stream.size())) {
    const auto* start = stream.data() + index.payload_start_offset;
    nalus.push_back({uint8_t((start[0] >> 1) & 0x3F), Bytes(start, start + index.payload_size)});
  }
  return nalus;
}

// Access units as a sender gets them from its encoder: a new one begins at a VPS or at the
// first slice segment of a picture that follows one.
inline std::vector<std::vector<Nalu>> AccessUnits(const std::vector<Nalu>& nalus) {
  std::vector<std::vector<Nalu>> units;
  bool unitHasPicture = false;
  for (const auto& nalu : nalus) {
    const bool slice = nalu.type < kH265Vps;
    const bool firstSlice = slice && (nalu.bytes[2] & 0x80);
    if (units.empty() || (unitHasPicture && (nalu.type == kH265Vps || firstSlice))) {
      units.emplace_back();
      unitHasPicture = false;
    }
    units.back().push_back(nalu);
    unitHasPicture = unitHasPicture || slice;
  }
  return units;
}

inline Bytes AnnexB(const std::vector<Nalu>& nalus) {
  Bytes out;
  for (const auto& nalu : nalus) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nalu.bytes.begin(), nalu.bytes.end());
  }
  return out;
}

// The pictures of an H.263 stream, each from its picture start code.
inline std::vector<Bytes> H263Pictures(const Bytes& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  }
  starts.push_back(stream.size());
  std::vector<Bytes> pictures;
  for (size_t k = 0; k + 1 < starts.size(); ++k)
    pictures.emplace_back(stream.begin() + long(starts[k]), stream.begin() + long(starts[k + 1]));
  return pictures;
}

}  // namespace webrtc::test
