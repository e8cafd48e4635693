/*
 * Reads fixed-length and Exp-Golomb fields from a byte array through one bit offset, which ends up
 * moved only when the whole read succeeds.
 */
#include "webrtc/rtc_base/bit_buffer.h"

namespace webrtc {

bool BitBuffer::PeekBits(uint32_t& value, size_t bitCount) const {
  if (bitCount > 32 || bitCount > RemainingBitCount()) return false;
  uint64_t result = 0;
  for (uint64_t bit = bitOffset_; bit < bitOffset_ + bitCount; ++bit) {
    result = (result << 1) | ((data_[bit / 8] >> (7 - bit % 8)) & 1);
  }
  value = static_cast<uint32_t>(result);
  return true;
}

bool BitBuffer::ReadBits(uint32_t& value, size_t bitCount) {
  if (!PeekBits(value, bitCount)) return false;
  bitOffset_ += bitCount;
  return true;
}

bool BitBuffer::ConsumeBits(uint64_t bitCount) {
  if (bitCount > RemainingBitCount()) return false;
  bitOffset_ += bitCount;
  return true;
}

bool BitBuffer::ConsumeBytes(uint64_t byteCount) {
  // Dividing the remainder, instead of multiplying the argument first, keeps a huge count from
  // wrapping.
  if (byteCount > RemainingBitCount() / 8) return false;
  return ConsumeBits(byteCount * 8);
}

bool BitBuffer::ReadExponentialGolomb(uint32_t& value) {
  const uint64_t start = bitOffset_;
  size_t zeros = 0;
  uint32_t bit = 0;
  while (true) {
    if (!ReadBits(bit, 1)) break;
    if (bit == 1) break;
    if (++zeros > 31) break;
  }
  uint32_t suffix = 0;
  if (bit != 1 || !ReadBits(suffix, zeros)) {
    bitOffset_ = start;
    return false;
  }
  // Bits 00101 have two zeros and the suffix 01, so the value is 4 - 1 + 1 = 4. With 31 zeros the
  // largest result is 2^32 - 2, which still fits.
  value = static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + suffix);
  return true;
}

bool BitBuffer::ReadSignedExponentialGolomb(int32_t& value) {
  uint32_t code = 0;
  if (!ReadExponentialGolomb(code)) return false;
  // 1, 2, 3, 4 ... map to 1, -1, 2, -2 ...
  int64_t magnitude = (int64_t(code) + 1) / 2;
  value = static_cast<int32_t>(code % 2 == 1 ? magnitude : -magnitude);
  return true;
}

}  // namespace webrtc
