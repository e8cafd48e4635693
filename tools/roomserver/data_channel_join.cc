/*
 * Turns the JSON facts of a join into SDP text, and the server's endpoints back into JSON facts.
 * readJoin() insists only on the identity fields, the participant list and a publisher; the ICE,
 * key and stream facts it copies are checked later, when publisherOffer() or subscriberTexts() is
 * about to write them into a description. answerTransport() reads the answer to the publisher
 * offer into an endpoint of the form that joinedMessage() reports. No state is kept between calls,
 * so everything passes through the arguments and results.
 */
#include "tools/roomserver/data_channel_join.h"

#include <climits>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/webrtc/sdp.h"

namespace roomserver::qrtc {
namespace {

using platform::jsonArray;
using platform::jsonInt64;
using platform::jsonObject;
using platform::jsonString;

// The cast selects the unsigned 64-bit constructor, so an id above the signed range does not turn
// negative in the JSON.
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
    // std::stol throws on text without a number or out of range, and stops early at trailing
    // characters: for "40000x" it uses 5 of 6. In each case the next candidate is tried.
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
  // In "sha-256 AB:CD" the space is at 7, which gives "sha-256" and "AB:CD". Text without a space
  // is taken to be a bare SHA-256 hash.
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
    // An endpoint that went through answerTransport() carries the role its answer stated, and that
    // one takes precedence over the default.
    info["serverDtlsRole"] = endpoint.dtlsRole.empty() ? kServerDtlsRole : endpoint.dtlsRole;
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
  // Each endpoint has a port of its own.
  auto [ip, port] = mediaAddress(side.endpoint);
  p["mediaserver"]["ip"] = ip;
  p["mediaserver"]["port"] = static_cast<Json::Int64>(port);
  return p;
}

std::optional<uint32_t> ssrcOf(const Json::Value& stream) {
  // SSRCs are 32-bit, so 1 to 4294967295 is accepted. Zero is excluded because ClientStream uses
  // it for "no usable SSRC".
  auto ssrc = jsonInt64(stream, "ssrc");
  if (!ssrc || *ssrc <= 0 || *ssrc > int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<uint32_t>(*ssrc);
}

void readSideFacts(const Json::Value& participant, sdp::Endpoint& client,
                   std::vector<ClientStream>& out) {
  const Json::Value* info = jsonObject(participant, "sdpInfo");
  // Without "sdpInfo" the side keeps empty credentials, which usableSide() turns down later; the
  // join itself is still read.
  if (!info) return;
  client.iceUfrag = jsonString(*info, "clientIceUfrag").value_or("");
  client.icePwd = jsonString(*info, "clientIcePwd").value_or("");
  auto hashing = jsonString(*info, "clientDtlsHashing").value_or("sha-256");
  auto fingerprint = jsonString(*info, "clientDtlsFingerprint").value_or("");
  // Stays empty when no hash was announced, so that a hash name alone does not pass for a
  // fingerprint.
  if (!fingerprint.empty()) client.fingerprint = hashing + " " + fingerprint;
  client.sdesKey = jsonString(*info, "clientSdesKeyInfo").value_or("");
  const Json::Value* streams = jsonArray(*info, "streams");
  if (!streams) return;
  for (const Json::Value& stream : *streams) {
    if (!stream.isObject()) continue;
    ClientStream entry;
    entry.mid = jsonString(stream, "mid").value_or("");
    entry.type = jsonString(stream, "type").value_or("");
    // The stream is kept with SSRC 0 rather than dropped, so sectionsOf() refuses the whole side
    // instead of silently writing one section fewer.
    if (entry.type != "data") entry.ssrc = ssrcOf(stream).value_or(0);
    out.push_back(entry);
  }
}

// A fact that goes into a description line as one token.
bool isToken(const std::string& text) {
  if (text.empty()) return false;
  // A space or line break inside a value would split the line or start a new one. The unsigned
  // type matters: as signed chars, bytes from 0x80 up would be negative and count as control
  // characters.
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

namespace {

// Whether the facts of one side of the client can go into description lines.
bool usableSide(const sdp::Endpoint& client, sdp::Encryption encryption) {
  if (!isToken(client.iceUfrag) || !isToken(client.icePwd)) return false;
  if (encryption == sdp::Encryption::Dtls) {
    // Only the first space separates name and hash, so "sha-256 AB CD" fails on the space left in
    // its second half. An empty fingerprint has no space and fails here too.
    auto space = client.fingerprint.find(' ');
    if (space == std::string::npos || !isToken(client.fingerprint.substr(0, space)) ||
        !isToken(client.fingerprint.substr(space + 1)))
      return false;
  }
  return encryption != sdp::Encryption::Sdes || isToken(client.sdesKey);
}

// One section per announced stream, in order; absent when a stream is unusable or none is.
std::optional<std::vector<sdp::SubscriberSection>> sectionsOf(
    const std::vector<ClientStream>& streams, std::vector<std::string>& bundle) {
  std::vector<sdp::SubscriberSection> sections;
  for (const auto& stream : streams) {
    // One unusable stream rejects the whole list, because skipping it would shift the sections
    // after it against the client's own order. `bundle` may then be partly filled, and both
    // callers discard it.
    if (!isToken(stream.mid)) return std::nullopt;
    if (stream.type != "data" && stream.type != "audio" && stream.type != "video")
      return std::nullopt;
    if (stream.type != "data" && stream.ssrc == 0) return std::nullopt;
    sdp::SubscriberSection section;
    section.mid = stream.mid;
    section.type = stream.type;
    section.ssrc = stream.ssrc;
    // No retransmission SSRC is announced; one next to the stream's keeps the text well
    // formed, and nothing is ever sent on it.
    section.rtxSsrc = stream.ssrc + 1;
    // Type and mid together: an audio stream with mid "0" is labelled "audio0".
    section.label = stream.type + stream.mid;
    sections.push_back(section);
    bundle.push_back(stream.mid);
  }
  if (sections.empty()) return std::nullopt;
  return sections;
}

}  // namespace

std::optional<std::string> publisherOffer(const JoinRequest& join, uint64_t sessionId) {
  if (!usableSide(join.publisherClient, join.encryption)) return std::nullopt;
  std::vector<std::string> bundle;
  auto sections = sectionsOf(join.publisherStreams, bundle);
  if (!sections) return std::nullopt;
  // The writer for subscriber offers serves here as well: the offering side is now the client, so
  // its credentials go in where subscriberTexts() passes the server's.
  return sdp::subscriberOffer(*sections, bundle, join.publisherClient, join.encryption, sessionId,
                              1);
}

std::optional<SubscriberTexts> subscriberTexts(const JoinRequest& join, const sdp::Endpoint& server,
                                               uint64_t sessionId) {
  // withSubscriber is tested first, since without a subscriber participant the side's facts are
  // only defaults.
  if (!join.withSubscriber || !usableSide(join.subscriberClient, join.encryption))
    return std::nullopt;
  std::vector<std::string> bundle;
  auto sections = sectionsOf(join.subscriberStreams, bundle);
  if (!sections) return std::nullopt;
  SubscriberTexts texts;
  texts.offer = sdp::subscriberOffer(*sections, bundle, server, join.encryption, sessionId, 1);
  // The client answers the server's offer taking the active DTLS role.
  sdp::Endpoint client = join.subscriberClient;
  client.dtlsRole = "active";
  // The answer is built from the sections parsed out of the finished offer, so the two agree in
  // sections and order; the offer has to be written first.
  texts.answer = sdp::publisherAnswer(sdp::parseSections(texts.offer), client, sessionId, 1);
  return texts;
}

std::optional<sdp::Endpoint> answerTransport(const std::string& answer,
                                             const sdp::Endpoint& endpoint) {
  const auto parsed = platform::rtc::parseSdp(answer, nullptr);
  if (!parsed) return std::nullopt;
  auto [ufrag, pwd] = parsed->iceCredentials();
  if (ufrag.empty() || pwd.empty()) return std::nullopt;
  // Starts from a copy, so whatever the answer does not state, such as the candidates, stays as
  // the endpoint had it.
  sdp::Endpoint out = endpoint;
  out.iceUfrag = std::move(ufrag);
  out.icePwd = std::move(pwd);
  auto firstNonEmpty = [&](std::string platform::rtc::SdpMedia::*field) -> const std::string* {
    // The first section that has the value speaks for all of them. The pointer refers into
    // `parsed` and must not outlive it.
    for (const auto& media : parsed->media)
      if (!(media.*field).empty()) return &(media.*field);
    return nullptr;
  };
  if (const std::string* fingerprint = firstNonEmpty(&platform::rtc::SdpMedia::fingerprint))
    out.fingerprint = *fingerprint;
  if (const std::string* setup = firstNonEmpty(&platform::rtc::SdpMedia::setup))
    out.dtlsRole = *setup;
  return out;
}

std::optional<JoinRequest> readJoin(const Json::Value& body, std::string* missing) {
  auto fail = [&](const char* what) -> std::optional<JoinRequest> {
    if (missing) *missing = what;
    return std::nullopt;
  };
  JoinRequest request;
  auto appId = jsonString(body, "appId");
  // The checks run in a fixed order and stop at the first failure, so a body without both "appId"
  // and "userId" reports "appId".
  if (!appId || appId->empty()) return fail("appId");
  auto roomName = jsonString(body, "roomName");
  if (!roomName || roomName->empty()) return fail("roomName");
  auto userId = jsonInt64(body, "userId");
  if (!userId) return fail("userId");
  request.appId = *appId;
  request.roomName = *roomName;
  request.userId = *userId;
  request.display = jsonString(body, "display").value_or("");
  // Without "roomConfig" the default of JoinRequest stays, which is "manual" too.
  if (const Json::Value* room = jsonObject(body, "roomConfig"))
    request.subscribeMode = jsonString(*room, "subscribeMode").value_or("manual");
  const Json::Value* participants = jsonArray(body, "participants");
  if (!participants) return fail("participants");
  bool publisher = false;
  for (const Json::Value& p : *participants) {
    if (!p.isObject()) continue;
    auto ptype = jsonString(p, "ptype");
    // The first participant of each kind counts; further ones of that kind, and other kinds, are
    // passed over without an error.
    if (ptype == "publisher" && !publisher) {
      publisher = true;
      // Read from the publisher alone; the subscriber side is checked and written with the same
      // mode.
      request.encryption = sdp::encryptionFromName(jsonString(p, "encryptMode").value_or("dtls"));
      readSideFacts(p, request.publisherClient, request.publisherStreams);
    } else if (ptype == "subscriber" && !request.withSubscriber) {
      request.withSubscriber = true;
      readSideFacts(p, request.subscriberClient, request.subscriberStreams);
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
  // The same address and port appear again inside the publisher's own entry, since participant()
  // derives them from the same endpoint.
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
