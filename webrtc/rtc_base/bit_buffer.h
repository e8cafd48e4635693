#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

// Reads bits most significant first from a byte array it does not own. Every read fails, and
// leaves the position where it was, when the data runs out.
class BitBuffer {
 public:
  BitBuffer(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // At most 32 bits.
  bool ReadBits(uint32_t& value, size_t bitCount);
  bool ConsumeBits(uint64_t bitCount);
  bool ConsumeBytes(uint64_t byteCount);
  // ue(v); fails on a code with more than 31 leading zero bits.
  bool ReadExponentialGolomb(uint32_t& value);
  // se(v)
  bool ReadSignedExponentialGolomb(int32_t& value);

  uint64_t RemainingBitCount() const { return uint64_t(size_) * 8 - bitOffset_; }

 private:
  bool PeekBits(uint32_t& value, size_t bitCount) const;

  const uint8_t* data_;
  size_t size_;
  uint64_t bitOffset_ = 0;
};

}  // namespace webrtc
