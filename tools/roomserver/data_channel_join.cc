#include "tools/roomserver/data_channel_join.h"

#include <sstream>
#include <vector>

#include "platform/foundation/json.h"

namespace roomserver::qrtc {
namespace {

using platform::jsonArray;
using platform::jsonInt64;
using platform::jsonString;

Json::Value unum(uint64_t v) { return Json::Value(static_cast<Json::UInt64>(v)); }

// The publisher endpoint answers the client's offer, whose DTLS role is "actpass"; as the
// answering side the server takes the active role.
constexpr const char* kServerDtlsRole = "active";

// Address and port of a candidate value ("foundation component transport priority address
// port typ ..."); the endpoint's own address and no port when it has no readable candidate.
std::pair<std::string, int64_t> mediaAddress(const sdp::Endpoint& endpoint) {
  for (const auto& candidate : endpoint.candidates) {
    std::istringstream in(candidate);
    std::vector<std::string> tokens;
    for (std::string token; in >> token && tokens.size() < 6;) tokens.push_back(token);
    if (tokens.size() < 6) continue;
    try {
      size_t used = 0;
      long port = std::stol(tokens[5], &used);
      if (used == tokens[5].size() && port > 0 && port <= 65535) return {tokens[4], port};
    } catch (const std::exception&) {
    }
  }
  return {endpoint.address, 0};
}

// "sha-256 AB:CD:..." as the hash name and the hash.
std::pair<std::string, std::string> splitFingerprint(const std::string& fingerprint) {
  auto space = fingerprint.find(' ');
  if (space == std::string::npos) return {"sha-256", fingerprint};
  return {fingerprint.substr(0, space), fingerprint.substr(space + 1)};
}

Json::Value serverFacts(const sdp::Endpoint& endpoint, sdp::Encryption encryption) {
  Json::Value info(Json::objectValue);
  info["serverIceUfrag"] = endpoint.iceUfrag;
  info["serverIcePwd"] = endpoint.icePwd;
  if (encryption == sdp::Encryption::Dtls) {
    auto [hashing, hash] = splitFingerprint(endpoint.fingerprint);
    info["serverDtlsRole"] = kServerDtlsRole;
    info["serverDtlsHashing"] = hashing;
    info["serverDtlsFingerprint"] = hash;
  } else if (encryption == sdp::Encryption::Sdes) {
    info["serverSdesKeyInfo"] = endpoint.sdesKey;
  }
  return info;
}

Json::Value participant(const char* ptype, const JoinedSide& side, sdp::Encryption encryption) {
  Json::Value p(Json::objectValue);
  p["ptype"] = ptype;
  p["handleId"] = unum(side.handle);
  p["sdpInfo"] = serverFacts(side.endpoint, encryption);
  return p;
}

}  // namespace

std::optional<JoinRequest> readJoin(const Json::Value& body, std::string* missing) {
  auto fail = [&](const char* what) -> std::optional<JoinRequest> {
    if (missing) *missing = what;
    return std::nullopt;
  };
  JoinRequest request;
  auto appId = jsonString(body, "appId");
  if (!appId || appId->empty()) return fail("appId");
  auto roomName = jsonString(body, "roomName");
  if (!roomName || roomName->empty()) return fail("roomName");
  auto userId = jsonInt64(body, "userId");
  if (!userId) return fail("userId");
  request.appId = *appId;
  request.roomName = *roomName;
  request.userId = *userId;
  request.display = jsonString(body, "display").value_or("");
  const Json::Value* participants = jsonArray(body, "participants");
  if (!participants) return fail("participants");
  bool publisher = false;
  for (const Json::Value& p : *participants) {
    if (!p.isObject()) continue;
    auto ptype = jsonString(p, "ptype");
    if (ptype == "publisher" && !publisher) {
      publisher = true;
      request.encryption = sdp::encryptionFromName(jsonString(p, "encryptMode").value_or("dtls"));
    } else if (ptype == "subscriber") {
      request.withSubscriber = true;
    }
  }
  if (!publisher) return fail("publisher participant");
  return request;
}

Json::Value joinedMessage(const Joined& joined) {
  Json::Value m(Json::objectValue);
  m["janus"] = "qrtc_joined";
  m["transaction"] = joined.transaction;
  m["session_id"] = unum(joined.sessionId);
  Json::Value& data = m["data"];
  data["roomId"] = unum(joined.roomId);
  auto [ip, port] = mediaAddress(joined.publisher.endpoint);
  data["mediaserver"]["ip"] = ip;
  data["mediaserver"]["port"] = static_cast<Json::Int64>(port);
  Json::Value participants(Json::arrayValue);
  participants.append(participant("publisher", joined.publisher, joined.encryption));
  if (joined.subscriber)
    participants.append(participant("subscriber", *joined.subscriber, joined.encryption));
  data["participants"] = participants;
  return m;
}

}  // namespace roomserver::qrtc
