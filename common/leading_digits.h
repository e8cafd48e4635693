#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace platform {

// The value of the decimal digits that begin `text`; 0 when it begins with no digit. A value
// beyond `limit` (huge digit strings included) yields `limit`.
inline uint64_t leadingDigitsValue(std::string_view text,
                                   uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return limit;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace platform
