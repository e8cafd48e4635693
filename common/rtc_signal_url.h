#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Host names the client falls back to when the application names none. The service domain is
// the one whose hosts receive error-information reports.
inline constexpr const char* kDefaultSignalServerHost = "signal.rtc-room.example";
inline constexpr const char* kDefaultKcpServerHost = "kcp.rtc-room.example";
inline constexpr const char* kKcpLocalProxyHost = "localhost";
inline constexpr const char* kSignalServiceDomain = "rtc-room.example";

// The signalling server the application asked for; empty strings mean "not set".
struct RtcSignalServerSettings {
  std::string host;
  std::string port;
  std::string scheme;
};

struct RtcSignalUrlRequest {
  RtcSignalServerSettings server;
  std::string appId;
  std::string roomName;
  int64_t userId = 0;
  std::string token;
  bool multiStream = false;
  bool compulsive = false;
  bool mediaChannel = false;  // data-channel signalling
};

struct RtcSignalUrl {
  std::string baseUrl;    // scheme, host, optional port and "/janus"
  std::string url;        // with the query
  std::string maskedUrl;  // `url` with the token value masked, for the log
};

// The signalling URL: every value but the scheme percent-encoded, the user id in decimal.
// Absent when the result is not a valid URL.
std::optional<RtcSignalUrl> buildSignalUrl(const RtcSignalUrlRequest& request);

// Whether error-information reports go to the host this connection will use.
bool signalHostIsServiceHost(const std::string& configuredHost);

// The client's signalling state (an RTCClientSignalState) for a channel state (an
// RtcSignalChannelState); absent for any other value.
std::optional<int64_t> clientSignalStateForChannelState(int64_t channelState);
