#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/roomserver/sdp_texts.h"

// The single-message join of clients that signal over their data channels: what a "qrtc_join"
// asks for, and the "qrtc_joined" reply that tells the client the server's side of both of its
// connections, so that it can write the server's descriptions itself.
namespace roomserver::qrtc {

// One stream that the client's publisher connection announces.
struct ClientStream {
  std::string mid;
  std::string type;  // "audio", "video" or "data"
  uint32_t ssrc = 0;
};

struct JoinRequest {
  std::string appId;
  std::string roomName;
  int64_t userId = 0;
  std::string display;
  sdp::Encryption encryption = sdp::Encryption::Dtls;  // of the publisher participant
  // "manual", or "auto" / "audio_auto" where the server routes every stream / every audio
  // stream onto the prepared sections itself.
  std::string subscribeMode = "manual";
  bool withSubscriber = false;
  // The client's side of its publisher connection: ICE credentials, the fingerprint
  // ("sha-256 AB:...") or SDES key, and its streams in the order it announced them.
  sdp::Endpoint publisherClient;
  std::vector<ClientStream> publisherStreams;
  // The same of its subscriber connection, whose streams carry the SSRCs that the server is to
  // send with.
  sdp::Endpoint subscriberClient;
  std::vector<ClientStream> subscriberStreams;
};

// Reads the body of a "qrtc_join". Absent, with `missing` naming the first mandatory element
// that is absent or of the wrong type, when the body cannot be served.
std::optional<JoinRequest> readJoin(const Json::Value& body, std::string* missing);

struct JoinedSide {
  uint64_t handle = 0;
  sdp::Endpoint endpoint;
};

struct Joined {
  std::string transaction;
  uint64_t sessionId = 0;
  uint64_t roomId = 0;
  sdp::Encryption encryption = sdp::Encryption::Dtls;
  JoinedSide publisher;
  std::optional<JoinedSide> subscriber;
};

// The offer that the client's publisher connection made, written from what the join announced
// of it, for the server's endpoint to answer. Absent when the join announced no ICE
// credentials or a stream without a usable SSRC.
std::optional<std::string> publisherOffer(const JoinRequest& join, uint64_t sessionId);

// The subscriber connection's descriptions that the client writes from the reply: the server's
// offer on `server`, with the SSRCs the client prepared, and the client's answer to it. Absent
// when the join announced no usable subscriber side.
struct SubscriberTexts {
  std::string offer;
  std::string answer;
};
std::optional<SubscriberTexts> subscriberTexts(const JoinRequest& join, const sdp::Endpoint& server,
                                               uint64_t sessionId);

// What an answer written by the server's endpoint announces of it, on `endpoint`'s candidates.
// Absent when the answer has no ICE credentials.
std::optional<sdp::Endpoint> answerTransport(const std::string& answer,
                                             const sdp::Endpoint& endpoint);

// The "qrtc_joined" reply. The media server's address and port are those of the publisher
// endpoint's first candidate; each participant also names its own endpoint's ("mediaserver"),
// since the two endpoints listen on ports of their own.
Json::Value joinedMessage(const Joined& joined);

}  // namespace roomserver::qrtc
