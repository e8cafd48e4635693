/*
 * Turns Base64 text into bytes through a lookup table built at compile time, then inflates those
 * bytes with zlib into a buffer of fixed size. The decoder reports no errors: damaged text merely
 * yields fewer bytes, and the inflating step then has to detect the damage. No state is kept
 * between calls.
 */
#include "native/compressed_broadcast.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <utility>

namespace {

constexpr int8_t kNotBase64 = -1;

constexpr std::array<int8_t, 256> base64Values() {
  std::array<int8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index within 0 to 255 where char is signed; a negative char would index
    // outside the table.
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}

constexpr std::array<int8_t, 256> kBase64Values = base64Values();

}  // namespace

std::string DecodeBase64(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    int8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value == kNotBase64) break;  // "=" is outside the alphabet too
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      // Each cast keeps the low 8 bits of the shifted group. "TWFu" has the values 19, 22, 5 and
      // 46, which pack into 24 bits and come out as 77, 97, 110, or "Man".
      bytes.push_back(static_cast<char>(group >> 16));
      bytes.push_back(static_cast<char>(group >> 8));
      bytes.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two characters carry 12 bits, of which the low 4 are padding: "TQ" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 = 77, "M".
    bytes.push_back(static_cast<char>(group >> 4));
  } else if (count == 3) {
    bytes.push_back(static_cast<char>(group >> 10));
    bytes.push_back(static_cast<char>(group >> 2));
  }
  return bytes;
}

int InflateData(std::string_view bytes, std::string& out) {
  if (bytes.empty()) return -1;
  // uncompress2 cannot grow its output, so the buffer has the full permitted size from the start;
  // a longer stream makes it fail instead of allocating more.
  std::string inflated(kMaxInflatedBroadcast, '\0');
  uLongf length = static_cast<uLongf>(inflated.size());
  uLong consumed = static_cast<uLong>(bytes.size());
  int result = uncompress2(reinterpret_cast<Bytef*>(inflated.data()), &length,
                           reinterpret_cast<const Bytef*>(bytes.data()), &consumed);
  if (result != Z_OK) return -1;
  inflated.resize(length);
  out = std::move(inflated);
  return 0;
}

int DecodeCompressedData(std::string_view base64, std::string& out) {
  return InflateData(DecodeBase64(base64), out);
}
