#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Facts of one local description as the data-channel join announces them.
struct RtcSdpMediaResult {
  int32_t pt = 0;
  std::string mid;
  std::string ssrc;
};

struct RtcSdpIceResult {
  std::string ufrag;
  std::string pwd;
  // The DTLS fingerprint, or the SDES key in SDES mode.
  std::string fingerprint;
  // The fingerprint's hash name, or the SDES suite in SDES mode.
  std::string type;
};

struct RtcSdpFlexfecResult {
  int32_t pt = 0;
  int32_t clockRate = 0;
  std::string ssrc;
};

struct RtcSdpParserResult {
  std::optional<RtcSdpIceResult> ice;
  std::optional<RtcSdpMediaResult> video;
  std::optional<RtcSdpMediaResult> audio;
  // Absent when the description has no FlexFEC stream.
  std::optional<RtcSdpFlexfecResult> flexfec;
};
