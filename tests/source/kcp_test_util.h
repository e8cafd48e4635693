/*
 * Builds and decodes raw KCP segments byte by byte, independently of the library's own encoder, so
 * tests can craft malformed input and inspect what a control block emits. Captured datagrams can
 * be passed to the parser, which walks the segments packed into each one.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "source/ikcp.h"

namespace kcptest {

// One segment as the wire carries it.
inline std::string segmentBytes(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts,
                                uint32_t sn, uint32_t una, const std::string& data,
                                uint32_t declaredLength) {
  std::string out;
  auto put32 = [&](uint32_t v) {
    // Least significant byte first: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(conv);
  out.push_back(static_cast<char>(cmd));
  out.push_back(static_cast<char>(frg));
  out.push_back(static_cast<char>(wnd & 0xff));
  out.push_back(static_cast<char>(wnd >> 8));
  put32(ts);
  put32(sn);
  put32(una);
  // Written as given, even when it disagrees with the size of `data`; that is how a test declares
  // a false length.
  put32(declaredLength);
  out += data;
  return out;
}

inline std::string segmentBytes(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts,
                                uint32_t sn, uint32_t una, const std::string& data = "") {
  return segmentBytes(conv, cmd, frg, wnd, ts, sn, una, data, static_cast<uint32_t>(data.size()));
}

// Collects every datagram a control block hands to its output.
inline int captureOutput(const char* buf, int len, ikcpcb*, void* user) {
  // `user` must point to a vector of strings; the bytes are copied.
  static_cast<std::vector<std::string>*>(user)->emplace_back(buf, static_cast<size_t>(len));
  return len;
}

// Decoded header fields of the segments of one datagram.
struct Header {
  uint32_t conv, cmd, frg, wnd, ts, sn, una, len;
};

inline std::vector<Header> parseDatagram(const std::string& datagram) {
  std::vector<Header> headers;
  size_t at = 0;
  auto get32 = [&](size_t pos) {
    uint32_t v = 0;
    // The cast to uint8_t stops a byte of 0x80 or above from sign-extending over the higher bits.
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(datagram[pos + i])) << (8 * i);
    return v;
  };
  while (at + IKCP_OVERHEAD <= datagram.size()) {
    Header h{};
    h.conv = get32(at);
    h.cmd = static_cast<uint8_t>(datagram[at + 4]);
    h.frg = static_cast<uint8_t>(datagram[at + 5]);
    h.wnd = static_cast<uint8_t>(datagram[at + 6]) | (static_cast<uint8_t>(datagram[at + 7]) << 8);
    h.ts = get32(at + 8);
    h.sn = get32(at + 12);
    h.una = get32(at + 16);
    h.len = get32(at + 20);
    headers.push_back(h);
    // The declared length is not checked against the datagram. A lone 24-byte header declaring 100
    // is still returned, then `at` becomes 124 and the loop ends.
    at += IKCP_OVERHEAD + h.len;
  }
  return headers;
}

}  // namespace kcptest
