#pragma once

#include <cstdint>
#include <vector>

namespace webrtc {

// Writes bits most significant first, with the Exp-Golomb codes of the video bit streams.
class BitWriter {
 public:
  BitWriter& u(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bit((value >> i) & 1);
    return *this;
  }
  BitWriter& ue(uint32_t value) {
    const uint64_t code = uint64_t(value) + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    u(0, length);
    return u(code, length + 1);
  }
  BitWriter& se(int32_t value) {
    return ue(value > 0 ? uint32_t(2 * int64_t(value) - 1) : uint32_t(-2 * int64_t(value)));
  }
  // Pads the last byte with zero bits.
  std::vector<uint8_t> bytes() const { return bytes_; }
  size_t bitCount() const { return bitCount_; }

 private:
  void bit(uint64_t b) {
    if (bitCount_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (bitCount_ % 8));
    ++bitCount_;
  }

  std::vector<uint8_t> bytes_;
  size_t bitCount_ = 0;
};

}  // namespace webrtc
