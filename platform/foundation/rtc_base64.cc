/*
 * Turns each three bytes into four characters and back, using a reverse table computed at compile
 * time from the encoder's own alphabet. The decoder gives up at the first malformed group, and
 * checks the whole result as UTF-8 only at the end, so a caller never receives partial output.
 */
#include "platform/foundation/rtc_base64.h"

#include <array>
#include <cstdint>

#include "platform/foundation/utf8.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries of -1 mark bytes outside the alphabet. The padding sign is one of them, so the decoder
// has to test for it before the lookup.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string RTCBase64StringEncoder::base64EncodeString(std::string_view text) {
  std::string out;
  // Rounds up to whole groups: four bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((text.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" packs to 0x4D616E, whose six-bit pieces 19, 22, 5 and 46 give "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  if (n - i == 1) {
    // A lone "M" becomes 0x4D0000, giving 19 and 16, so the output is "TQ==".
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> RTCBase64StringEncoder::base64DecodeString(std::string_view base64) {
  if (base64.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(base64.size() / 4 * 3);
  for (size_t i = 0; i < base64.size(); i += 4) {
    const bool last = i + 4 == base64.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(base64[i + k]);
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only trailing.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        v[k] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;
      v[k] = kDecode[c];
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" rebuilds 0x4D0000 and passes the checks below. "TR==" gives 0x4D1000, whose leftover
    // bits are not zero, so it is refused although its first byte is the same.
    uint32_t bits =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The bits below the last encoded byte must be zero, so that each text has one decoding.
    if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  if (!platform::isValidUtf8(out)) return std::nullopt;
  return out;
}
