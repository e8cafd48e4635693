#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::rtc {

// How the media keys of a connection are exchanged, as its descriptions show it.
enum class KeyExchange { Dtls, Sdes, None };

struct SdpCodec {
  int payloadType = 0;
  std::string name;  // "opus", "H264", "rtx", "flexfec-03"
  int clockRate = 0;
  int channels = 0;
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "transport-cc", ...

  bool operator==(const SdpCodec&) const = default;
};

struct SdpSsrc {
  uint32_t ssrc = 0;
  std::vector<std::pair<std::string, std::string>> attributes;  // cname, msid, mslabel, label

  std::string attribute(const std::string& name) const;
};

struct SdpSsrcGroup {
  std::string semantics;  // "FID", "FEC-FR"
  std::vector<uint32_t> ssrcs;
};

struct SdpMedia {
  std::string kind;  // "audio", "video", "application"
  int port = 9;
  std::string protocol;
  std::vector<std::string> formats;
  std::string connection = "IN IP4 0.0.0.0";
  std::string mid;
  std::string direction;  // "sendrecv", "sendonly", "recvonly", "inactive"; empty: sendrecv
  std::string iceUfrag;
  std::string icePwd;
  std::string iceOptions;
  std::string fingerprint;                           // "sha-256 AB:CD:..."
  std::string setup;                                 // "actpass", "active", "passive"
  std::vector<std::string> cryptos;                  // values after "a=crypto:"
  std::vector<std::pair<int, std::string>> extmaps;  // id, URI (with any attributes)
  std::vector<SdpCodec> codecs;
  std::vector<SdpSsrc> ssrcs;
  std::vector<SdpSsrcGroup> ssrcGroups;
  std::string msid;  // "stream track"
  bool rtcpMux = false;
  bool rtcpRsize = false;
  int sctpPort = 0;
  int maxMessageSize = 0;
  std::vector<std::string> candidates;  // values after "a=candidate:"
  std::vector<std::string> otherLines;  // lines kept as they came, without "\r\n"

  const SdpCodec* codec(int payloadType) const;
  const SdpCodec* codecByName(const std::string& name) const;
  std::optional<int> extmapId(const std::string& uri) const;
  bool sends() const {
    return direction.empty() || direction == "sendrecv" || direction == "sendonly";
  }
  bool receives() const {
    return direction.empty() || direction == "sendrecv" || direction == "recvonly";
  }
  bool rejected() const { return port == 0; }
  // The listed SSRCs without the retransmission streams of FID groups.
  std::vector<uint32_t> primarySsrcs() const;
};

struct SdpSession {
  std::string origin = "- 0 2 IN IP4 127.0.0.1";
  std::string name = "-";
  std::vector<std::string> bundleMids;
  std::string msidSemantic;  // "WMS ..." value
  std::vector<std::string> otherLines;
  std::vector<SdpMedia> media;

  SdpMedia* mediaByMid(const std::string& mid);
  const SdpMedia* mediaByMid(const std::string& mid) const;
  KeyExchange keyExchange() const;
  // The ICE credentials of the transport (the first section that has them).
  std::pair<std::string, std::string> iceCredentials() const;
};

// What a connection's descriptions announce about its transport, for descriptions written
// outside the engine (a room server's offers).
struct LocalTransport {
  std::string iceUfrag, icePwd;
  std::string fingerprint;  // "sha-256 " and upper-case hex pairs joined by ':'
  std::string sdesKey;      // of its "a=crypto" lines: base64 of the 30 bytes of SRTP key and salt
  std::vector<std::string> candidates;  // values after "a=candidate:"
};

// Reads an SDP text (lines ended by "\r\n" or "\n"). Session-level ICE, fingerprint and setup
// lines are copied into every section that has none. Absent, with `error` set, when the text is
// not a session description.
std::optional<SdpSession> parseSdp(const std::string& text, std::string* error);
std::string writeSdp(const SdpSession& session);
// The sections of `update` take the place of those of `base` with the same mid; new mids are
// appended. The bundle group becomes the update's when it names one.
void mergeByMid(SdpSession& base, const SdpSession& update);

// The type a candidate line names after "typ" ("host", "srflx", "prflx", "relay"); empty when
// it names none. Takes the text with or without its "candidate:" prefix.
std::string candidateType(const std::string& candidate);

// Helpers for new descriptions.
std::string randomIceString(size_t length);
std::string randomFingerprint();
std::string randomSdesKey();
uint32_t randomSsrc();

}  // namespace platform::rtc
