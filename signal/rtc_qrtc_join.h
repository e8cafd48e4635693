#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/rtc_sdp_parser_result.h"
#include "native/synthe_sdp_params.h"

// What the single-message join of the data-channel mode announces about this client.
struct QrtcJoinIdentity {
  std::string appId;
  std::string roomName;
  int64_t userId = 0;
  std::string display;
  std::string token;
  std::string mediaServerIp;
  std::string sdkTag;
  std::string audioCodec;
  int64_t keyExchangeMethod = 1;  // 1 dtls, 2 sdes, 3 none
  std::optional<Json::Value> roomRtmp;
  std::optional<Json::Value> anchorRtmp;
  std::string windowIdInBypass;
  bool hasAudio = true;
  bool hasVideo = true;
};

// The local facts of both connections and the subscriber streams prepared in advance.
struct QrtcJoinStreams {
  RtcSdpParserResult publisher;
  std::optional<RtcSdpParserResult> subscriber;
  std::string subscribeMode;
  std::vector<int64_t> videoSsrcs;
  std::vector<int64_t> audioSsrcs;
  std::vector<int64_t> flexfecSsrcs;
  bool screenSharing = false;
};

// The body of a "qrtc_join" request.
Json::Value buildQrtcJoinBody(const QrtcJoinIdentity& identity, const QrtcJoinStreams& streams);

Json::Value mediaStreamEntryWithMid(const std::string& mid, int64_t mindex, const std::string& type,
                                    const std::string& codec, int64_t pt, int64_t ssrc);
Json::Value dataStreamEntryWithMid(const std::string& mid, int64_t mindex);

// One side of a "qrtc_joined" reply that can be answered with a description.
struct QrtcJoinedSide {
  int64_t handleId = 0;
  SyntheSdpParams params;
};

// A "qrtc_joined" reply, read and checked as a whole before any of it is used.
struct QrtcJoinedReply {
  bool hasData = false;
  std::optional<int64_t> roomId;
  std::optional<int64_t> sessionId;
  std::optional<int64_t> publisherHandle;
  std::optional<int64_t> subscriberHandle;
  // Present when the side has both a handle and its server facts.
  std::optional<QrtcJoinedSide> publisher;
  std::optional<QrtcJoinedSide> subscriber;
  std::string mediaServerIp;
};

// The server parameters of one side (kind 1 the publisher, any other the subscriber).
// `mediaServer` may be absent or null.
SyntheSdpParams qrtcServerParams(int64_t kind, const Json::Value* mediaServer,
                                 const Json::Value& sdpInfo, int64_t keyExchangeMethod);

// Reads a reply; absent, with `error` saying why, when a value has the wrong type or a fact
// that goes into a description is empty or holds blanks or control characters.
std::optional<QrtcJoinedReply> readQrtcJoined(const Json::Value& message, int64_t keyExchangeMethod,
                                              std::string* error);
