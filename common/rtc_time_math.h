#pragma once

#include <cstdint>
#include <limits>

// Arithmetic on unsigned millisecond values that never wraps: a clock that stepped back or a
// sum of large costs gives a bounded figure instead of one near 2^64.

// Milliseconds from `earlier` to `later`; 0 when `later` is the earlier of the two.
inline uint64_t elapsedMs(uint64_t later, uint64_t earlier) {
  return later >= earlier ? later - earlier : 0;
}

// a + b, held at the largest value instead of wrapping.
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
