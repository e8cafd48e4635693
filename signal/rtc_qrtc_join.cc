/*
 * Writes the body of the join request and reads the server's answer to it. On the way out, the
 * identity and the parsed local descriptions become one publisher participant and, when subscriber
 * facts exist, one subscriber participant, each with its own stream list. On the way back, a
 * Reader collects the first error while the reply is walked, and the facts of each side are
 * checked before they are accepted as parameters for a synthesised description. The key exchange
 * method must be the same number in both directions, since it decides which key fields are written
 * and read.
 */
#include "signal/rtc_qrtc_join.h"

#include <charconv>
#include <string_view>

#include "platform/foundation/json.h"
#include "signal/rtc_subscriber_sections.h"

using platform::jsonArray;
using platform::jsonAsInt64;
using platform::jsonMember;
using platform::jsonObject;

namespace {

constexpr int64_t kAudioLevelExtId = 1;
constexpr int64_t kTransportWideCcExtId = 4;
constexpr int64_t kMidExtId = 10;
// The subscriber's payload types are fixed here because its streams are announced in advance; the
// publisher's come from its parsed description.
constexpr int64_t kSubscriberAudioPt = 111;
constexpr int64_t kSubscriberVideoPt = 96;
constexpr int64_t kSubscriberFlexfecPt = 35;
constexpr int64_t kSubscriberFlexfecRate = 90000;

// Accepts the text only when the whole of it is a number that fits: "123" gives 123, while "",
// "12a" and " 5" give nothing.
std::optional<int64_t> decimal(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The method numbers must stay in step with addIceFacts and qrtcServerParams, which pick the key
// fields by the same 1 and 2.
std::string encryptModeName(int64_t method) {
  switch (method) {
    case 1:
      return "dtls";
    case 2:
      return "sdes";
    default:
      return "none";
  }
}

// ICE credentials and the key facts of one connection, as the server expects them.
void addIceFacts(Json::Value& sdpInfo, const std::optional<RtcSdpIceResult>& ice, int64_t method) {
  if (!ice) return;
  sdpInfo["clientIceUfrag"] = ice->ufrag;
  sdpInfo["clientIcePwd"] = ice->pwd;
  // Both methods take their key from the same two fields of the result: fingerprint and type are
  // the DTLS fingerprint and its hash for 1, the SDES key and its suite for 2. Any other method
  // sends the ICE credentials alone.
  if (method == 1) {
    sdpInfo["clientDtlsFingerprint"] = ice->fingerprint;
    sdpInfo["clientDtlsHashing"] = ice->type;
    sdpInfo["clientDtlsRole"] = "actpass";
  } else if (method == 2) {
    sdpInfo["clientSdesTag"] = "0";
    sdpInfo["clientSdesKeyMethod"] = "inline";
    sdpInfo["clientSdesKeyInfo"] = ice->fingerprint;
    sdpInfo["clientSdesSuite"] = ice->type;
  }
}

Json::Value mediaEntry(const std::string& mid, int64_t mindex, const std::string& type,
                       const std::string& codec, const RtcSdpMediaResult& media) {
  Json::Value entry = mediaStreamEntryWithMid(mid, mindex, type, codec, media.pt, 0);
  // The 0 passed above is only a placeholder: it is replaced by the parsed SSRC, or the key is
  // removed so that no SSRC of 0 is announced.
  if (auto ssrc = decimal(media.ssrc)) {
    entry["ssrc"] = Json::Int64(*ssrc);
  } else {
    entry.removeMember("ssrc");
  }
  return entry;
}

Json::Value publisherStreams(const QrtcJoinIdentity& identity, const QrtcJoinStreams& streams) {
  const RtcSdpParserResult& facts = streams.publisher;
  Json::Value list(Json::arrayValue);
  // Screen sharing announces both an audio and a video stream, even when the identity has neither.
  const bool audio = identity.hasAudio || streams.screenSharing;
  const bool video = identity.hasVideo || streams.screenSharing;
  if (audio) {
    // Missing facts do not drop the entry; it goes out with an empty mid and default facts, so the
    // indexes of the later streams stay the same.
    list.append(mediaEntry(facts.audio ? facts.audio->mid : "", 0, "audio", "opus",
                           facts.audio.value_or(RtcSdpMediaResult{})));
  }
  if (video) {
    // The index is the number of entries so far: 1 after an audio stream, 0 without one.
    Json::Value entry = mediaEntry(facts.video ? facts.video->mid : "", list.size(), "video",
                                   "H264", facts.video.value_or(RtcSdpMediaResult{}));
    if (facts.flexfec) {
      // The three flexfec keys go in together or not at all, depending on whether the SSRC text is
      // a number.
      if (auto ssrc = decimal(facts.flexfec->ssrc)) {
        entry["flexfecSsrc"] = Json::Int64(*ssrc);
        entry["flexfecPt"] = facts.flexfec->pt;
        entry["flexfecRate"] = facts.flexfec->clockRate;
      }
    }
    list.append(entry);
  }
  // The data stream comes last and its mid is its index as text: "2" after audio and video, "1"
  // after one of them.
  const int64_t n = list.size();
  list.append(dataStreamEntryWithMid(std::to_string(n), n));
  return list;
}

// The streams prepared in advance, one per section of the subscriber's layout.
Json::Value subscriberStreams(const QrtcJoinIdentity& identity, const QrtcJoinStreams& streams) {
  using Kind = RtcSubscriberSection::Kind;
  Json::Value list(Json::arrayValue);
  const RtcLocalMediaKinds kinds{identity.hasAudio, identity.hasVideo};
  for (const RtcSubscriberSection& section :
       rtcSubscriberSections(kinds, streams.audioSsrcs, streams.videoSsrcs, streams.flexfecSsrcs)) {
    // Mid and index come from the section itself, so the announced streams follow the layout that
    // rtcSubscriberSections computes; numbering them here could make the two disagree.
    if (section.kind == Kind::Data) {
      list.append(dataStreamEntryWithMid(section.mid(), section.mindex));
    } else if (section.kind == Kind::Audio) {
      list.append(mediaStreamEntryWithMid(section.mid(), section.mindex, "audio", "opus",
                                          kSubscriberAudioPt, section.ssrc));
    } else {
      Json::Value entry = mediaStreamEntryWithMid(section.mid(), section.mindex, "video", "H264",
                                                  kSubscriberVideoPt, section.ssrc);
      if (section.flexfecSsrc) {
        entry["flexfecSsrc"] = Json::Int64(*section.flexfecSsrc);
        entry["flexfecPt"] = Json::Int64(kSubscriberFlexfecPt);
        entry["flexfecRate"] = Json::Int64(kSubscriberFlexfecRate);
      }
      list.append(entry);
    }
  }
  return list;
}

Json::Value publisherParticipant(const QrtcJoinIdentity& identity, const QrtcJoinStreams& streams) {
  Json::Value p(Json::objectValue);
  p["ptype"] = "publisher";
  if (identity.anchorRtmp) p["rtmp"] = *identity.anchorRtmp;
  if (!identity.windowIdInBypass.empty()) p["window_id_in_bypass"] = identity.windowIdInBypass;
  p["encryptMode"] = encryptModeName(identity.keyExchangeMethod);
  Json::Value sdpInfo(Json::objectValue);
  addIceFacts(sdpInfo, streams.publisher.ice, identity.keyExchangeMethod);
  sdpInfo["audioLevelExtId"] = Json::Int64(kAudioLevelExtId);
  sdpInfo["transportWideCcExtId"] = Json::Int64(kTransportWideCcExtId);
  sdpInfo["midExtId"] = Json::Int64(kMidExtId);
  sdpInfo["streams"] = publisherStreams(identity, streams);
  p["sdpInfo"] = sdpInfo;
  return p;
}

// Requires streams.subscriber to be set, because it is dereferenced without a check;
// buildQrtcJoinBody tests it before calling.
Json::Value subscriberParticipant(const QrtcJoinIdentity& identity,
                                  const QrtcJoinStreams& streams) {
  Json::Value p(Json::objectValue);
  p["ptype"] = "subscriber";
  p["encryptMode"] = encryptModeName(identity.keyExchangeMethod);
  Json::Value sdpInfo(Json::objectValue);
  addIceFacts(sdpInfo, streams.subscriber->ice, identity.keyExchangeMethod);
  sdpInfo["audioLevelExtId"] = Json::Int64(kAudioLevelExtId);
  sdpInfo["streams"] = subscriberStreams(identity, streams);
  p["sdpInfo"] = sdpInfo;
  p["streamCreateMode"] = "pre_create";
  return p;
}

// A fact that goes into a line of a description: one token of printable characters.
bool isLineToken(std::string_view text) {
  if (text.empty()) return false;
  // Read as unsigned so that bytes from 0x80 up pass; as signed values they would be negative and
  // refused. Refusing blanks and line breaks matters because a description is line-based: a CR or
  // LF inside a fact would start a new line.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Reads typed members and remembers whether one was wrong. A failed read returns an empty or
// absent value instead of stopping, so callers can go on and test ok once at the end.
struct Reader {
  std::string* error;
  bool ok = true;

  bool fail(const std::string& why) {
    // Only the first failure writes its text, and a null error pointer is allowed.
    if (ok && error) *error = why;
    ok = false;
    return false;
  }
  // An optional integer member: absent stays absent, any other type fails.
  std::optional<int64_t> integer(const Json::Value& object, const char* key) {
    const Json::Value* member = jsonMember(object, key);
    if (!member || member->isNull()) return std::nullopt;
    if (!member->isIntegral()) {
      fail(std::string("\"") + key + "\" is not an integer");
      return std::nullopt;
    }
    // isIntegral also accepts unsigned 64-bit numbers, which may not fit into int64_t, so the
    // conversion can still give nothing.
    auto value = jsonAsInt64(*member);
    if (!value) fail(std::string("\"") + key + "\" is out of range");
    return value;
  }
  // A string member; absent gives the empty text.
  std::string string(const Json::Value& object, const char* key) {
    const Json::Value* member = jsonMember(object, key);
    if (!member || member->isNull()) return {};
    if (!member->isString()) {
      fail(std::string("\"") + key + "\" is not a string");
      return {};
    }
    return member->asString();
  }
  const Json::Value* object(const Json::Value& parent, const char* key) {
    const Json::Value* member = jsonMember(parent, key);
    if (!member || member->isNull()) return nullptr;
    if (!member->isObject()) {
      fail(std::string("\"") + key + "\" is not an object");
      return nullptr;
    }
    return member;
  }
  void token(const std::string& value, const char* what) {
    if (!isLineToken(value))
      fail(std::string(what) + " is empty or holds blanks or control characters");
  }
};

// The facts of one side that go into its description, each one token.
void checkServerFacts(Reader& reader, int64_t kind, const Json::Value& sdpInfo,
                      int64_t keyExchangeMethod) {
  for (const char* key : {"serverIceUfrag", "serverIcePwd", "serverDtlsRole",
                          "serverDtlsFingerprint", "serverSdesKeyInfo"}) {
    // Called only for its type check, so that a member that is no string is reported by its key
    // before its text is judged.
    reader.string(sdpInfo, key);
  }
  if (!reader.ok) return;
  // Tests the values as qrtcServerParams will deliver them, so the fixed role of a subscriber
  // passes whatever role the server sent. The media server is null here because checkMediaServer
  // looks at the address.
  SyntheSdpParams params = qrtcServerParams(kind, nullptr, sdpInfo, keyExchangeMethod);
  reader.token(params.iceUfrag, "the server's ICE user fragment");
  reader.token(params.icePwd, "the server's ICE password");
  if (keyExchangeMethod == 1) {
    reader.token(params.dtlsRole, "the server's DTLS role");
    reader.token(params.fingerprint, "the server's DTLS fingerprint");
  } else if (keyExchangeMethod == 2) {
    reader.token(params.fingerprint, "the server's SDES key");
  }
}

// The address and port that a side's media goes to; a description needs both.
void checkMediaServer(Reader& reader, const Json::Value* server) {
  std::string ip;
  std::optional<int64_t> port;
  // Without a server the address stays empty and the port absent, so the checks below fail.
  if (server) {
    ip = reader.string(*server, "ip");
    port = reader.integer(*server, "port");
  }
  reader.token(ip, "the media server address");
  if (!port || *port < 1 || *port > 65535)
    reader.fail("the media server port is missing or out of range");
}

}  // namespace

Json::Value mediaStreamEntryWithMid(const std::string& mid, int64_t mindex, const std::string& type,
                                    const std::string& codec, int64_t pt, int64_t ssrc) {
  Json::Value entry(Json::objectValue);
  entry["mid"] = mid;
  entry["mindex"] = Json::Int64(mindex);
  entry["type"] = type;
  entry["codec"] = codec;
  entry["pt"] = Json::Int64(pt);
  entry["ssrc"] = Json::Int64(ssrc);
  return entry;
}

Json::Value dataStreamEntryWithMid(const std::string& mid, int64_t mindex) {
  Json::Value entry(Json::objectValue);
  entry["mid"] = mid;
  entry["mindex"] = Json::Int64(mindex);
  entry["type"] = "data";
  return entry;
}

// The publisher always comes first in "participants"; the subscriber follows only when its facts
// are present.
Json::Value buildQrtcJoinBody(const QrtcJoinIdentity& identity, const QrtcJoinStreams& streams) {
  Json::Value body(Json::objectValue);
  body["appId"] = identity.appId;
  body["roomName"] = identity.roomName;
  body["userId"] = Json::Int64(identity.userId);
  body["display"] = identity.display;
  body["token"] = identity.token.empty() ? "notoken" : identity.token;
  Json::Value session(Json::objectValue);
  session["mediaserverip"] = identity.mediaServerIp;
  session["sdktag"] = identity.sdkTag;
  body["sessionConfig"] = session;
  Json::Value room(Json::objectValue);
  room["videoCodec"] = "H264";
  room["audioCodec"] = identity.audioCodec;
  room["subscribeMode"] = streams.subscribeMode;
  if (identity.roomRtmp) room["rtmp"] = *identity.roomRtmp;
  body["roomConfig"] = room;
  Json::Value participants(Json::arrayValue);
  participants.append(publisherParticipant(identity, streams));
  if (streams.subscriber) participants.append(subscriberParticipant(identity, streams));
  body["participants"] = participants;
  return body;
}

// Does no checking of its own: missing texts become empty, a missing address stays absent and a
// missing port becomes 0. readQrtcJoined therefore checks the same facts before it uses the
// result.
SyntheSdpParams qrtcServerParams(int64_t kind, const Json::Value* mediaServer,
                                 const Json::Value& sdpInfo, int64_t keyExchangeMethod) {
  auto text = [&](const char* key) { return platform::jsonString(sdpInfo, key).value_or(""); };
  std::optional<std::string> ip;
  int64_t port = 0;
  if (mediaServer && mediaServer->isObject()) {
    ip = platform::jsonString(*mediaServer, "ip");
    port = platform::jsonInt64(*mediaServer, "port").value_or(0);
  }
  // Only kind 1, the publisher, takes the server's DTLS role. The last argument carries the DTLS
  // fingerprint for method 1 and the SDES key for any other method.
  return SyntheSdpParams::initWithIp(
      ip, port, text("serverIceUfrag"), text("serverIcePwd"),
      kind == 1 ? text("serverDtlsRole") : std::string("actpass"),
      keyExchangeMethod == 1 ? text("serverDtlsFingerprint") : text("serverSdesKeyInfo"));
}

std::optional<QrtcJoinedReply> readQrtcJoined(const Json::Value& message, int64_t keyExchangeMethod,
                                              std::string* error) {
  Reader reader{error};
  QrtcJoinedReply reply;
  // Reading goes on after a failure; whatever is gathered is thrown away at the end if ok is
  // false.
  reply.sessionId = reader.integer(message, "session_id");
  const Json::Value* data = reader.object(message, "data");
  if (data) {
    reply.hasData = true;
    reply.roomId = reader.integer(*data, "roomId");
    const Json::Value* server = reader.object(*data, "mediaserver");
    if (server) reply.mediaServerIp = reader.string(*server, "ip");
    const Json::Value* participants = jsonMember(*data, "participants");
    // A null list passes this test and reaches the loop, which then has nothing to visit.
    if (participants && !participants->isNull() && !participants->isArray()) {
      reader.fail("\"participants\" is not an array");
    } else if (participants) {
      for (const Json::Value& p : *participants) {
        if (!p.isObject()) {
          reader.fail("a participant is not an object");
          break;
        }
        const std::string ptype = reader.string(p, "ptype");
        // A ptype that is not a string reads as empty and is skipped here too, but the failure it
        // recorded still rejects the reply.
        if (ptype != "publisher" && ptype != "subscriber") continue;
        const int64_t kind = ptype == "publisher" ? 1 : 3;
        // The handle is stored even when "sdpInfo" is missing, so a reply can name a side's handle
        // and yet have no parameters for it. If a ptype occurs twice, the later handle replaces
        // the earlier one.
        auto handle = reader.integer(p, "handleId");
        (kind == 1 ? reply.publisherHandle : reply.subscriberHandle) = handle;
        // A server whose connections each have an address of their own names it with the side.
        const Json::Value* sideServer = reader.object(p, "mediaserver");
        // With a single "mediaserver" under "data", both sides get the same address and port.
        if (!sideServer) sideServer = server;
        const Json::Value* sdpInfo = reader.object(p, "sdpInfo");
        if (!sdpInfo || !handle) continue;
        checkServerFacts(reader, kind, *sdpInfo, keyExchangeMethod);
        checkMediaServer(reader, sideServer);
        QrtcJoinedSide side{*handle,
                            qrtcServerParams(kind, sideServer, *sdpInfo, keyExchangeMethod)};
        (kind == 1 ? reply.publisher : reply.subscriber) = side;
      }
    }
  }
  // One bad fact on either side rejects the whole reply. A message without "data" is not a
  // failure: it gives a reply with hasData left unset.
  if (!reader.ok) return std::nullopt;
  return reply;
}
