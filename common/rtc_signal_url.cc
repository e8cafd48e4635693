/*
 * Builds the signalling URL for a connection and translates signalling states between two
 * enumerations. The builder fills in defaults for host and scheme, encodes the parts and rejects
 * an unusable scheme or port before it assembles anything. It then writes the query twice, with
 * the token and with its masked form, so the two URLs differ only in that value. The functions
 * share no state.
 */
#include "common/rtc_signal_url.h"

#include <cctype>

#include "common/rtc_client_signal_state.h"
#include "platform/foundation/rtc_utilities.h"
#include "platform/log/log.h"
#include "signal/rtc_signal_channel_state.h"

namespace {

// The scheme enters the URL unencoded, so its characters are checked here. The casts are needed
// because the character tests are undefined for negative char values.
bool validScheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<RtcSignalUrl> buildSignalUrl(const RtcSignalUrlRequest& request) {
  const std::string host =
      request.server.host.empty() ? kDefaultSignalServerHost : request.server.host;
  const std::string scheme = request.server.scheme.empty() ? "wss" : request.server.scheme;
  const std::string encodedHost = RTCUtilities::encodeUrlComponent(host);
  const std::string encodedPort = RTCUtilities::encodeUrlComponent(request.server.port);
  if (!validScheme(scheme)) return std::nullopt;
  // The test reads the encoded port, where a replaced character shows up as a percent sign and
  // fails. An empty port is accepted and drops the colon too.
  if (!request.server.port.empty() && !allDigits(encodedPort)) return std::nullopt;

  RtcSignalUrl result;
  result.baseUrl = request.server.port.empty()
                       ? scheme + "://" + encodedHost + "/janus"
                       : scheme + "://" + encodedHost + ":" + encodedPort + "/janus";
  // The token must arrive encoded, as it is appended unchanged. The multistream flag is written
  // for both values, the two flags after it only when true.
  auto query = [&](const std::string& token) {
    std::string q = "?appid=" + RTCUtilities::encodeUrlComponent(request.appId) +
                    "&roomname=" + RTCUtilities::encodeUrlComponent(request.roomName) +
                    "&uid=" + std::to_string(request.userId) + "&token=" + token;
    q += request.multiStream ? "&enable_multistream=true" : "&enable_multistream=false";
    if (request.compulsive) q += "&compulsive=true";
    if (request.mediaChannel) q += "&enablePruneSignal=true";
    return q;
  };
  const std::string encodedToken = RTCUtilities::encodeUrlComponent(request.token);
  result.url = result.baseUrl + query(encodedToken);
  result.maskedUrl = result.baseUrl + query(platform::log::maskSecret(encodedToken));
  return result;
}

bool signalHostIsServiceHost(const std::string& configuredHost) {
  const std::string host = configuredHost.empty() ? kDefaultSignalServerHost : configuredHost;
  return host.find(kSignalServiceDomain) != std::string::npos;
}

std::optional<int64_t> clientSignalStateForChannelState(int64_t channelState) {
  switch (channelState) {
    case RtcSignalChannelStateClosed:
      return RTCClientSignalStateClosed;
    case RtcSignalChannelStateConnecting:
      return RTCClientSignalStateConnecting;
    case RtcSignalChannelStateOpen:
      return RTCClientSignalStateConnected;
    case RtcSignalChannelStateLost:
      return RTCClientSignalStateLost;
    case RtcSignalChannelStateFailed:
      return RTCClientSignalStateFailed;
    default:
      return std::nullopt;
  }
}
