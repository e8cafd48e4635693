#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the client changes in a server's description before applying it.
struct RemoteSdpRewriteOptions {
  // Every "profile-level-id=42e01f" of any value becomes "profile-level-id=640c1f".
  bool highProfile = false;
  // Appended to the opus parameters: ";maxaveragebitrate=" this × 1000 unless it is -1,
  // ";stereo=1" when the channel transport is 1, ";cbr=1" when the bitrate mode is 0.
  int32_t audioBitrate = -1;
  int64_t audioChannelTransport = 0;
  int64_t audioBitrateMode = 1;
};

// A copy of `jsep` (an object with "type" and "sdp") with the rewrites of `options` applied.
// Each line is read once, whatever its length.
Json::Value rewriteRemoteSdp(const Json::Value& jsep, const RemoteSdpRewriteOptions& options);

// The address of the first connection line ("c=" network type, address type, address) of
// `sdp` that has exactly three blank-separated parts; none when no line does.
std::optional<std::string> mediaServerAddress(std::string_view sdp);
