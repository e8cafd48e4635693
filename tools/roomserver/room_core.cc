/*
 * Keeps the rooms, sessions and subscriptions of the signalling server and turns each client
 * request into state changes, a reply and notices to the other users of the room. A public call
 * goes to Impl, whose handlers edit the maps of connections, sessions and rooms and only queue
 * what is to be sent; syncMediaAndSend() then brings the relay's forwardings in line with the new
 * state and empties the queues. Sessions, rooms and connections refer to each other by id, so a
 * lookup that finds nothing is an ordinary case. A connection has to be opened before its messages
 * are served. Texts and quality broadcasts from the relay's threads are posted back, so that this
 * state is touched from the core's own thread.
 */
#include "tools/roomserver/room_core.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <tuple>

#include "common/rtc_quality_broadcast.h"
#include "platform/foundation/json.h"
#include "platform/foundation/utf8.h"
#include "platform/log/log.h"
#include "tools/roomserver/data_channel_join.h"
#include "tools/roomserver/data_channel_side.h"

namespace roomserver {
namespace {

using platform::jsonArray;
using platform::jsonAsInt64;
using platform::jsonAsString;
using platform::jsonBool;
using platform::jsonInt64;
using platform::jsonObject;
using platform::jsonString;

// The one plug-in name that a setup body may carry; sendPluginEvent() writes the same name into
// its replies.
constexpr const char* kPlugin = "janus.plugin.videoroom";

// User ids are signed and go through num(); room, session and handle ids are unsigned and go
// through unum().
Json::Value num(int64_t v) { return Json::Value(static_cast<Json::Int64>(v)); }
Json::Value unum(uint64_t v) { return Json::Value(static_cast<Json::UInt64>(v)); }

// The view points into the value's own storage, so it holds only as long as the value lives
// unchanged. Working with begin and end keeps zero bytes inside the text, which a C string would
// cut off. A value that is no string gives an empty view.
std::string_view textOf(const Json::Value& string) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!string.getString(&begin, &end)) return {};
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Whether every key and every string in `message` is valid UTF-8. The parser decodes a lone
// surrogate escape ("\udc00") into bytes that are not; a value holding them could be stored
// but never written into a message again. The walk keeps its own stack: no recursion.
bool holdsOnlyUnicode(const Json::Value& message) {
  std::vector<const Json::Value*> pending = {&message};
  while (!pending.empty()) {
    // The reference is to the JSON value inside the message, not to the stack's slot, so it stays
    // valid after pop_back() and while more elements are pushed.
    const Json::Value& value = *pending.back();
    pending.pop_back();
    if (value.isString() && !platform::isValidUtf8(textOf(value))) return false;
    if (value.isObject()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Object keys are checked as well as values: a reply that copies a member of the message,
        // such as session_id, would write its keys out too.
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        if (begin && !platform::isValidUtf8(std::string_view(begin, end - begin))) return false;
        pending.push_back(&*it);
      }
    } else if (value.isArray()) {
      for (const Json::Value& element : value) pending.push_back(&element);
    }
  }
  return true;
}

// A string member echoed in an error reply only when it can be written back.
std::optional<std::string> writableString(const Json::Value& message, std::string_view key) {
  // Absent both when the member is missing or no string and when its bytes are not valid UTF-8;
  // the caller then leaves it out of the reply.
  auto text = jsonString(message, key);
  if (text && !platform::isValidUtf8(*text)) return std::nullopt;
  return text;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does not
// tell how much of a guess was right. The sizes are compared first because it reads a.size() bytes
// from both.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One stream that a publisher sends.
struct PublishedStream {
  // Names the stream within its publisher: a FeedRef finds it again by this mid, and
  // announcePublishedStreams() takes mid and type together as the stream's identity.
  std::string mid;
  std::string type;
  std::string description;
  // As the publish request described the stream; 0 when the request did not name it.
  int64_t bitrate = 0;
  uint32_t ssrc = 0;    // engine mode: the client's SSRC of an audio or video stream
  bool paused = false;  // data-channel mode: the publisher paused it
  sdp::VideoCodec videoCodec = sdp::VideoCodec::H264;  // of a video stream, as answered
};

// One publisher stream received through a subscriber section.
struct FeedRef {
  // The publisher is held by user id and mid, not by pointer, and looked up again whenever routes
  // or offers are made. The display name and description are copies from the moment of
  // subscribing, so a later change does not show in them.
  int64_t feedId = 0;
  std::string feedMid;
  std::string display;
  std::string description;
};

// One section of a subscriber handle. Audio and video sections carry one feed stream; the
// single data section carries every subscribed data stream.
struct SubSection {
  // For sections that addFeeds() makes, the mid is the mindex written as text; for the prepared
  // sections of a data-channel join it is the client's own.
  std::string mid;
  int mindex = 0;
  std::string type;
  // A closed section stays in the list with active false instead of being erased, because an SDP
  // offer must keep the position of every earlier media section.
  bool active = true;
  // Switches only the forwarding. With false, wantedRoutes() leaves the section out while the
  // subscription and the negotiated section stay as they are.
  bool receive = true;
  // The SSRC that the server sends this section under, whichever publisher feeds it. It is 0 for
  // the data section that addFeeds() makes, and wantedRoutes() makes no route to a section with 0.
  uint32_t ssrc = 0;
  uint32_t rtxSsrc = 0;
  std::vector<FeedRef> feeds;
};

// One user's log-in to one room, with its publisher handle and, once asked for, its subscriber
// handle. A session that has left its room stays in the map with inRoom false until it is
// destroyed or times out, so handlers check inRoom before they act on the room.
struct Session {
  uint64_t id = 0;
  uint64_t connection = 0;
  int64_t userId = 0;
  std::string display;
  std::string attribute;
  uint64_t roomId = 0;
  bool inRoom = false;
  uint64_t publisherHandle = 0;
  // 0 until the client attaches a subscriber. newId() never gives 0, so 0 can stand for "no
  // handle" throughout.
  uint64_t subscriberHandle = 0;
  // Set from the log-in's session_config. With it, offers after subscribe and unsubscribe carry
  // only the changed sections; the offer in the subscriber's setup reply is whole in either case.
  bool partialSdp = false;
  bool dataChannel = false;              // joined with "qrtc_join": signals over its data channels
  std::string subscribeMode = "manual";  // data-channel mode: who routes its receiving sections
  bool publishing = false;
  // Stays true after an unpublish, so that leaveRoom() still reports the departure of a publisher
  // the others once knew.
  bool everPublished = false;
  // These two make "webrtcup" go out once for each handle, at the first accepted description and
  // not at later renegotiations.
  bool publisherUp = false;
  bool subscriberUp = false;
  std::vector<PublishedStream> published;
  sdp::Endpoint publisherEndpoint;
  sdp::Endpoint subscriberEndpoint;
  sdp::Encryption subscriberEncryption = sdp::Encryption::Dtls;
  // Raised before each answer is written, so the first answer that publish() makes has version 2.
  uint64_t answerVersion = 1;
  // 0 means that no offer has been written for the subscriber handle yet; addFeeds() relies on
  // this to recognise the first offer.
  uint64_t offerVersion = 0;
  std::vector<SubSection> sections;
  // Grows with each section that addFeeds() makes and is never lowered, so the mid of a closed
  // section is not given out again.
  int nextMindex = 0;
  // Pairs of destination room name and destination id; being a set, it holds a repeated start
  // once.
  std::set<std::pair<std::string, int64_t>> relays;
  bool mutedAudio = false, mutedVideo = false, mutedData = false;
  std::string bypassUrl;
  // Renewed by the session's requests and by served data-channel requests; expire() measures the
  // idle time from here.
  SteadyTime lastSeen;
};

// Exists only while it has users: the last one to leave takes the room and its entry in roomIds
// along, and the next log-in under that name makes a room with a new id.
struct Room {
  uint64_t id = 0;
  std::string appId;
  std::string name;
  std::vector<uint64_t> sessions;  // in joining order
};

// One WebSocket. Its query is kept because later log-ins on it read "token" and "compulsive" from
// there, and the ids in sessions are what goes when it closes.
struct Connection {
  std::map<std::string, std::string> query;
  std::string remoteAddress;
  std::vector<uint64_t> sessions;
  bool loggedIn = false;  // a publisher log-in succeeded on it once
};

// What a request carries at the top level.
struct Request {
  uint64_t connection = 0;
  // Borrowed from the caller for the length of the call. It stays null for text that could not be
  // parsed, so sendError() must not read it.
  const Json::Value* message = nullptr;
  std::string transaction;
  Json::Value sessionId;  // as the client sent it, null when absent
};

}  // namespace

// Holds the whole state behind RoomCore. The handlers return without sending: they fill outbox and
// channelOutbox, and the entry points call syncMediaAndSend() once the state is final.
struct RoomCore::Impl {
  Options options;
  SendFunction send;
  std::mt19937_64 random;
  std::map<uint64_t, Connection> connections;
  // A std::map keeps its elements in place, so a Session pointer or reference survives the adding
  // and removing of other sessions. It ends with destroySession() of that very session.
  std::map<uint64_t, Session> sessions;
  std::map<uint64_t, Room> rooms;
  // From application id and room name to room id. Two applications may use the same room name and
  // still get separate rooms. It must be changed together with rooms.
  std::map<std::pair<std::string, std::string>, uint64_t> roomIds;
  // Holds publisher and subscriber handles alike, so that a text arriving on either connection
  // leads to its session.
  std::map<uint64_t, uint64_t> handleOwners;  // handle -> session
  uint64_t nextRoomId = 1234;
  // Engine mode only.
  std::unique_ptr<MediaRelay> relay;
  // What the call being handled sends. It goes out once the media forwardings follow the call:
  // a client that acts on a reply (a publisher sending data to a subscriber that has just been
  // told of its subscription) finds the server's media side ready for it.
  std::vector<std::pair<uint64_t, Json::Value>> outbox;
  // The same for texts to data-channel clients: handle, channel label, text.
  std::vector<std::tuple<uint64_t, std::string, std::string>> channelOutbox;
  // Held weakly by tasks that the media relay's threads post back to the core's thread.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);

  // The handlers are set only when there is a way to post to the core's thread, since the relay
  // calls them on its own. The handler functions use self, which is ready here because members are
  // initialised before the constructor's body runs.
  Impl(Options o, SendFunction s) : options(std::move(o)), send(std::move(s)) {
    if (options.media == MediaMode::Engine) {
      relay = std::make_unique<MediaRelay>(options.mediaNetwork);
      if (options.post) {
        relay->setTextHandler(textHandler());
        relay->setQualityHandler(qualityHandler());
      }
    }
    // A seed other than 0 makes ids, SSRCs and endpoints repeat from run to run. Otherwise two
    // draws of the random device form the 64-bit seed, the first one in the upper half.
    if (options.seed != 0) {
      random.seed(options.seed);
    } else {
      std::random_device device;
      random.seed((static_cast<uint64_t>(device()) << 32) ^ device());
    }
  }

  // Runs on the relay's thread, so it touches no state of the core and only posts a task holding
  // copies of the arguments, whose references end with the call. The task finds the core through
  // the weak pointer and does nothing when the core has been destroyed meanwhile.
  MediaRelay::TextHandler textHandler() {
    return [weak = std::weak_ptr<Impl*>(self), post = options.post](
               uint64_t handle, const std::string& label, const std::string& text) {
      post([weak, handle, label, text] {
        auto me = weak.lock();
        if (!me) return;
        (*me)->serveDataChannelText(handle, label, text, (*me)->now());
      });
    };
  }

  // Works like textHandler(): the broadcast is copied into the task, and a task that outlives the
  // core finds its weak pointer empty.
  MediaRelay::QualityHandler qualityHandler() {
    return [weak = std::weak_ptr<Impl*>(self), post = options.post](
               uint64_t handle, const RTCQualityBroadcast& broadcast) {
      post([weak, handle, broadcast] {
        auto me = weak.lock();
        if (!me) return;
        (*me)->serveQualityBroadcast(handle, broadcast);
      });
    };
  }

  // The clock can be replaced through the options; expiry works only when the times given to the
  // public calls come from the same clock.
  SteadyTime now() const { return options.now ? options.now() : std::chrono::steady_clock::now(); }

  // A complete entry point with its own syncMediaAndSend(), so callers must not wrap it in another
  // one.
  void serveDataChannelText(uint64_t handle, const std::string& label, const std::string& text,
                            SteadyTime now) {
    dataChannelText(handle, label, text, now);
    syncMediaAndSend();
  }

  void serveQualityBroadcast(uint64_t handle, const RTCQualityBroadcast& broadcast) {
    // The relay reads broadcasts only on the channels of clients that do not signal over them.
    Session* s = inRoomSessionOf(handle);
    if (s && !s->dataChannel) passQualityBroadcast(*s, handle, broadcast);
    syncMediaAndSend();
  }

  // ---- ids -----------------------------------------------------------------------------

  // Positive ids below 2^52, so that every JSON reader keeps them exact.
  uint64_t newId() {
    // Session ids and handles share one range of numbers: a candidate is refused when it is in use
    // as either, and another is drawn.
    std::uniform_int_distribution<uint64_t> pick(1, (uint64_t{1} << 52) - 1);
    for (;;) {
      uint64_t id = pick(random);
      if (!sessions.count(id) && !handleOwners.count(id)) return id;
    }
  }
  // The lower bound keeps 0 out, which stands for "no SSRC" in the sections and in wantedRoutes().
  uint32_t newSsrc() {
    std::uniform_int_distribution<uint32_t> pick(1000000, 4000000000u);
    return pick(random);
  }

  // ---- sending ---------------------------------------------------------------------------

  void sendTo(uint64_t connection, const Json::Value& message) {
    // Drops messages for a connection that is no longer known. connectionClosed() counts on this:
    // it erases the connection first and then destroys its sessions, whose notices to themselves
    // end here.
    if (connections.count(connection)) outbox.emplace_back(connection, message);
  }

  // Echoes the session id as the client sent it, of whatever JSON type, and leaves out session id
  // and transaction when the request had none, so it also serves requests that failed before
  // either was read.
  void sendError(const Request& r, int code, const std::string& reason) {
    Json::Value m(Json::objectValue);
    m["janus"] = "error";
    if (!r.sessionId.isNull()) m["session_id"] = r.sessionId;
    if (!r.transaction.empty()) m["transaction"] = r.transaction;
    m["error"]["code"] = code;
    m["error"]["reason"] = reason;
    platform::log::logf(platform::log::Level::Info, "[roomserver] error %d: %s", code,
                        reason.c_str());
    sendTo(r.connection, m);
  }

  // The first of two replies: publish(), start() and "leave" send the acknowledgement and then the
  // plug-in event with the same transaction. For a keepalive it is the only reply.
  void sendAck(const Request& r) {
    Json::Value m(Json::objectValue);
    m["janus"] = "ack";
    if (!r.sessionId.isNull()) m["session_id"] = r.sessionId;
    m["transaction"] = r.transaction;
    sendTo(r.connection, m);
  }

  void sendSuccess(const Request& r) {
    Json::Value m(Json::objectValue);
    m["janus"] = "success";
    if (!r.sessionId.isNull()) m["session_id"] = r.sessionId;
    m["transaction"] = r.transaction;
    sendTo(r.connection, m);
  }

  // The reply of a request that reached the plug-in, matched by the client through its
  // transaction. A null jsep leaves the member out altogether.
  void sendPluginEvent(const Request& r, uint64_t sender, Json::Value data,
                       Json::Value jsep = Json::Value()) {
    Json::Value m(Json::objectValue);
    m["janus"] = "event";
    m["session_id"] = r.sessionId;
    m["transaction"] = r.transaction;
    m["sender"] = unum(sender);
    m["plugindata"]["plugin"] = kPlugin;
    m["plugindata"]["data"] = std::move(data);
    if (!jsep.isNull()) m["jsep"] = std::move(jsep);
    sendTo(r.connection, m);
  }

  // Failures inside the plug-in travel as an ordinary event with error_code in the data, unlike
  // sendError(), whose message is itself of kind "error".
  void sendPluginError(const Request& r, uint64_t sender, int code, const std::string& text) {
    Json::Value data(Json::objectValue);
    data["videoroom"] = "event";
    data["error_code"] = code;
    data["error"] = text;
    platform::log::logf(platform::log::Level::Info, "[roomserver] plug-in error %d: %s", code,
                        text.c_str());
    sendPluginEvent(r, sender, std::move(data));
  }

  // For example okData(s, "started") for a session in room 1234 gives {"videoroom": "event",
  // "room": 1234, "started": "ok"}.
  Json::Value okData(const Session& s, const char* key, const char* value = "ok") {
    Json::Value data(Json::objectValue);
    data["videoroom"] = "event";
    data["room"] = unum(s.roomId);
    data[key] = value;
    return data;
  }

  // A notice to one session: {"janus": "sessionevent", "session_id", ...members}.
  void sendSessionEvent(const Session& s, const Json::Value& members) {
    Json::Value m(Json::objectValue);
    m["janus"] = "sessionevent";
    m["session_id"] = unum(s.id);
    m["sender"] = unum(s.publisherHandle);
    // The members go in last, so a member named like one of the envelope's own keys would replace
    // it.
    for (const auto& key : members.getMemberNames()) m[key] = members[key];
    sendTo(s.connection, m);
  }

  // The other sessions of the room, in joining order.
  std::vector<Session*> othersInRoom(const Session& self) {
    // Empty when the room is gone. The pointers are good until one of these sessions is destroyed,
    // so a caller must not keep them across destroySession().
    std::vector<Session*> others;
    auto room = rooms.find(self.roomId);
    if (room == rooms.end()) return others;
    for (uint64_t id : room->second.sessions) {
      Session* other = findSession(id);
      if (other && id != self.id) others.push_back(other);
    }
    return others;
  }

  // Room events over the WebSocket; data-channel clients hear of the room on their data
  // channel instead (sendRoomEvent).
  void sendToOthers(const Session& self, const Json::Value& members) {
    for (Session* other : othersInRoom(self))
      if (!other->dataChannel) sendSessionEvent(*other, members);
  }

  // Calls make once per receiver, so that each copy can differ, as the "self" mark of
  // forwardConfigure() does. Unlike sendToOthers() it includes the user who caused the event.
  void sendToRoom(uint64_t roomId, const std::function<Json::Value(const Session&)>& make) {
    auto room = rooms.find(roomId);
    if (room == rooms.end()) return;
    std::vector<uint64_t> ids = room->second.sessions;
    for (uint64_t id : ids) {
      auto it = sessions.find(id);
      if (it != sessions.end() && !it->second.dataChannel)
        sendSessionEvent(it->second, make(it->second));
    }
  }

  // ---- the data-channel side's texts -----------------------------------------------------------

  void sendOverChannel(uint64_t handle, const std::string& label, std::optional<std::string> text) {
    // The text is optional so that a builder's result can be passed straight in: an absent text,
    // handle 0 or a server without engine queues nothing. Since entries exist only with a relay,
    // syncMediaAndSend() can use relay for them without a check.
    if (relay && handle && text) channelOutbox.emplace_back(handle, label, std::move(*text));
  }

  // A data-channel client hears of the room on its subscriber connection's signalling channel,
  // or on its publisher connection's when it has no subscriber connection.
  uint64_t eventHandle(const Session& s) {
    return s.subscriberHandle ? s.subscriberHandle : s.publisherHandle;
  }

  void sendRoomEvent(const Session& to, const Json::Value& event) {
    sendOverChannel(eventHandle(to), qrtc::kClientSignal, qrtc::roomEventText(event));
  }

  void sendRoomEventToOthers(const Session& self, const Json::Value& event) {
    for (Session* other : othersInRoom(self))
      if (other->dataChannel) sendRoomEvent(*other, event);
  }

  // The streams are a parameter of their own because callers also describe a user with only its
  // new streams, or with none. The last value of each stream says whether it is flowing, so a
  // paused stream gives false.
  qrtc::RoomUser roomUser(const Session& s, const std::vector<PublishedStream>& streams) {
    qrtc::RoomUser user{s.userId, s.display, s.attribute, {}};
    for (const auto& p : streams) user.streams.push_back({p.mid, p.type, !p.paused});
    return user;
  }

  // The notice that a default-mode client gets for a user message; 0 in "to" means that it was
  // meant for the whole room.
  Json::Value recvData(int64_t from, int64_t to, const std::string& text, bool internal) {
    Json::Value members(Json::objectValue);
    members["recvdata"]["from"] = num(from);
    members["recvdata"]["to"] = num(to);
    members["recvdata"]["data"] = text;
    members["recvdata"]["internal"] = internal;
    return members;
  }

  // ---- descriptions of users and streams ---------------------------------------------------

  Json::Value publishedStreamsJson(const Session& s) {
    // Here mindex is simply the position in the list of published streams. Sections that publish()
    // skipped are not counted, so it can differ from the section's position in the client's offer.
    Json::Value streams(Json::arrayValue);
    int index = 0;
    for (const auto& p : s.published) {
      Json::Value e(Json::objectValue);
      e["type"] = p.type;
      e["mindex"] = index++;
      e["mid"] = p.mid;
      if (!p.description.empty()) e["description"] = p.description;
      if (p.type == "audio") e["codec"] = "opus";
      if (p.type == "video") e["codec"] = sdp::videoCodecName(p.videoCodec);
      e["active"] = true;
      streams.append(e);
    }
    return streams;
  }

  Json::Value publisherJson(const Session& s) {
    Json::Value e(Json::objectValue);
    e["id"] = num(s.userId);
    e["display"] = s.display;
    e["attribute"] = s.attribute;
    e["streams"] = publishedStreamsJson(s);
    return e;
  }

  // The caller says whether the stream is active, true when it has just been added and false when
  // it is being removed, because the section's own flag may not have changed yet.
  Json::Value streamEntry(const SubSection& section, const FeedRef& feed, bool active) {
    Json::Value e(Json::objectValue);
    e["type"] = section.type;
    e["active"] = active;
    e["mindex"] = section.mindex;
    e["mid"] = section.mid;
    e["feed_id"] = num(feed.feedId);
    e["feed_mid"] = feed.feedMid;
    e["feed_display"] = feed.display;
    if (!feed.description.empty()) e["feed_stream_description"] = feed.description;
    return e;
  }

  // Closed sections are left out of the bundle although they still appear in the offer.
  std::vector<std::string> bundleOf(const Session& s) {
    std::vector<std::string> mids;
    for (const auto& section : s.sections) {
      if (section.active) mids.push_back(section.mid);
    }
    return mids;
  }

  // The codec in which the publisher of a video section's stream sends it.
  sdp::VideoCodec videoCodecOf(const Session& s, const SubSection& section) {
    // Looks the stream up in the publisher's present list, so an offer made after a renegotiation
    // follows the publisher's new codec. H264 stands in when the publisher or the stream is gone,
    // and for sections that are not video.
    if (section.type != "video" || section.feeds.empty()) return sdp::VideoCodec::H264;
    const FeedRef& feed = section.feeds.front();
    if (Session* publisher = userInRoom(s.roomId, feed.feedId)) {
      for (const auto& p : publisher->published)
        if (p.mid == feed.feedMid) return p.videoCodec;
    }
    return sdp::VideoCodec::H264;
  }

  // The label is built from the type and the mid: a video section with mid "3" gets "janusv3". The
  // parentheses are needed because + binds more tightly than the conditional operator.
  sdp::SubscriberSection sdpSection(const Session& s, const SubSection& section) {
    sdp::SubscriberSection out;
    out.videoCodec = videoCodecOf(s, section);
    out.mid = section.mid;
    out.type = section.type;
    out.active = section.active;
    out.ssrc = section.ssrc;
    out.rtxSsrc = section.rtxSsrc;
    out.label = (section.type == "audio"   ? "janusa"
                 : section.type == "video" ? "janusv"
                                           : "janusd") +
                section.mid;
    return out;
  }

  // The transport that the session's subscriber offers announce: its server endpoint's in engine
  // mode, one of no engine's otherwise.
  sdp::Endpoint subscriberEndpoint(const Session& s) {
    // Reads the session's subscriber handle and encryption, so both have to be set before this is
    // called.
    if (relay) {
      if (auto endpoint = relay->subscriberTransport(
              s.subscriberHandle, s.subscriberEncryption == sdp::Encryption::Sdes)) {
        return *endpoint;
      }
      platform::log::logf(platform::log::Level::Warning,
                          "[roomserver] no media endpoint for subscriber handle %llu",
                          static_cast<unsigned long long>(s.subscriberHandle));
    }
    return sdp::makeEndpoint(random);
  }

  // The subscriber offer: every section when whole, otherwise the sections at `touched`.
  Json::Value subscriberJsep(Session& s, const std::set<size_t>& touched, bool whole) {
    // Raises the offer version, so it must be called once for each offer that really goes out.
    // Closed sections are passed on too, with active false.
    std::vector<sdp::SubscriberSection> list;
    for (size_t i = 0; i < s.sections.size(); ++i) {
      if (whole || touched.count(i)) list.push_back(sdpSection(s, s.sections[i]));
    }
    Json::Value jsep(Json::objectValue);
    jsep["type"] = "offer";
    uint64_t version = ++s.offerVersion;
    std::string text = sdp::subscriberOffer(list, bundleOf(s), s.subscriberEndpoint,
                                            s.subscriberEncryption, s.subscriberHandle, version);
    jsep["sdp"] = text;
    if (!whole) jsep["partial"] = true;
    if (relay) {
      // The endpoint always holds the whole offer, whatever part of it the client is sent.
      std::string wholeText = text;
      // The whole text repeats the version of the partial one, as both describe the same state.
      // With sections 0 to 2 and only 2 touched, the client is sent section 2 while the endpoint
      // receives all three.
      if (!whole) {
        std::vector<sdp::SubscriberSection> all;
        for (const auto& section : s.sections) all.push_back(sdpSection(s, section));
        wholeText = sdp::subscriberOffer(all, bundleOf(s), s.subscriberEndpoint,
                                         s.subscriberEncryption, s.subscriberHandle, version);
      }
      std::string error;
      if (!relay->offerSubscriber(s.subscriberHandle, wholeText,
                                  s.subscriberEncryption == sdp::Encryption::Sdes, &error)) {
        platform::log::logf(platform::log::Level::Warning,
                            "[roomserver] subscriber offer not taken by the media engine: %s",
                            platform::log::maskSecretsInText(error).c_str());
      }
    }
    return jsep;
  }

  // ---- media forwarding (engine mode) --------------------------------------------------------

  // Every audio and video section that a subscriber receives is fed by the SSRC its publisher
  // sends that stream under.
  std::set<MediaRelay::Route> wantedRoutes() {
    // Derived anew from the sessions each time rather than kept up to date by the handlers. A
    // handler therefore only changes sections, feeds or published streams, and routes that no
    // longer follow from them disappear at the next sync.
    std::set<MediaRelay::Route> routes;
    for (auto& [id, s] : sessions) {
      if (!s.inRoom || !s.subscriberHandle) continue;
      for (const auto& section : s.sections) {
        if (!section.active || !section.receive || section.type == "data" || !section.ssrc)
          continue;
        for (const auto& feed : section.feeds) {
          // Looked up by user id at every sync: a publisher that has left yields no route, and one
          // that returns under the same id with the same mid and type feeds the section again.
          Session* publisher = userInRoom(s.roomId, feed.feedId);
          if (!publisher || !publisher->publishing) continue;
          for (const auto& p : publisher->published) {
            // For example, a publisher with handle 10 sending mid "0" under SSRC 111, received in
            // a section with SSRC 5000 of subscriber handle 20, gives the route {10, 111, 20,
            // 5000}. An SSRC of 0 means that no RTP source is known, and paused streams are left
            // out.
            if (p.mid == feed.feedMid && p.ssrc != 0 && p.type == section.type && !p.paused) {
              routes.insert({publisher->publisherHandle, p.ssrc, s.subscriberHandle, section.ssrc});
            }
          }
        }
      }
    }
    return routes;
  }

  // Has to end every entry point that may have queued something or changed a subscription;
  // otherwise replies stay in the queue and forwardings keep the old state until the next call.
  void syncMediaAndSend() {
    if (relay) relay->setRoutes(wantedRoutes());
    // The queue is emptied into a local first, so that a message queued while these are being sent
    // goes into a fresh queue and does not disturb the loop.
    auto ready = std::move(outbox);
    outbox.clear();
    for (const auto& [connection, message] : ready) send(connection, message);
    // Channel texts go after all WebSocket messages, so the reply to a data-channel join is handed
    // over before the first greeting on its channels.
    auto texts = std::move(channelOutbox);
    channelOutbox.clear();
    for (const auto& [handle, label, text] : texts) relay->sendText(handle, label, text);
  }

  // Called by leaveRoom() and again by destroySession(). The second call is needed for sessions
  // that leaveRoom() passes over because they are not in a room any more, as after disband().
  void closeMedia(const Session& s) {
    if (!relay) return;
    relay->closeHandle(s.publisherHandle);
    if (s.subscriberHandle) relay->closeHandle(s.subscriberHandle);
  }

  // ---- lookups -----------------------------------------------------------------------------

  Session* findSession(uint64_t id) {
    // Null for an id that has gone, which is how stale ids in copied lists are noticed.
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second;
  }

  // A user id occurs once in a room, since roomToEnter() refuses or replaces a second log-in, so
  // the first match is the only one.
  Session* userInRoom(uint64_t roomId, int64_t userId) {
    auto room = rooms.find(roomId);
    if (room == rooms.end()) return nullptr;
    for (uint64_t id : room->second.sessions) {
      Session* s = findSession(id);
      if (s && s->userId == userId) return s;
    }
    return nullptr;
  }

  // ---- leaving -----------------------------------------------------------------------------

  // Takes the session out of its room and tells the others: first the publisher's departure
  // (for users that published), then the user's.
  void leaveRoom(Session& s) {
    // Makes a second call harmless: destroySession() calls this also for sessions that left on
    // their own before.
    if (!s.inRoom) return;
    auto room = rooms.find(s.roomId);
    if (room != rooms.end()) {
      // Also true for a user that unpublished in the meantime; a user that never published is
      // reported only by the "userevent" below.
      if (s.everPublished) {
        Json::Value data(Json::objectValue);
        data["videoroom"] = "publisherevent";
        data["room"] = unum(s.roomId);
        data["leaving"]["id"] = num(s.userId);
        data["leaving"]["display"] = s.display;
        Json::Value members(Json::objectValue);
        members["data"] = data;
        sendToOthers(s, members);
      }
      Json::Value members(Json::objectValue);
      members["userevent"]["leaving"] = num(s.userId);
      members["userevent"]["display"] = s.display;
      members["userevent"]["attribute"] = s.attribute;
      sendToOthers(s, members);
      sendRoomEventToOthers(s, qrtc::leavedEvent(s.userId));
      // Comes before the session is taken off the list and the room possibly erased, as do the
      // notices above: they all find the others through the room.
      forgetFeedsOf(s);
      auto& list = room->second.sessions;
      list.erase(std::remove(list.begin(), list.end(), s.id), list.end());
      // An empty room goes at once, from both maps. The iterator is not used after this, and the
      // log line below takes the room's id from the session.
      if (list.empty()) {
        roomIds.erase({room->second.appId, room->second.name});
        rooms.erase(room);
      }
    }
    // The session itself stays, with its roomId unchanged. Its later plug-in requests are answered
    // with "Not in a room", and its connection can still use keepalive and destroy.
    s.inRoom = false;
    s.publishing = false;
    s.published.clear();
    closeMedia(s);
    platform::log::logf(platform::log::Level::Info, "[roomserver] user %lld left room %llu",
                        static_cast<long long>(s.userId),
                        static_cast<unsigned long long>(s.roomId));
  }

  // Data-channel clients free their receiving sections when a publisher leaves, without a
  // request; the server does the same.
  void forgetFeedsOf(const Session& leaving) {
    // Only the feeds are removed, not the sections: an emptied section counts as free again, and
    // autoSubscribe() can give it to another publisher. Sections of default-mode clients keep
    // their feeds until they unsubscribe.
    for (Session* other : othersInRoom(leaving)) {
      if (!other->dataChannel) continue;
      for (auto& section : other->sections) {
        auto& feeds = section.feeds;
        feeds.erase(std::remove_if(feeds.begin(), feeds.end(),
                                   [&](const FeedRef& f) { return f.feedId == leaving.userId; }),
                    feeds.end());
      }
    }
  }

  // Ends a session completely: room, media, handles, the connection's list and last the session
  // itself. References to the session are dead afterwards, so callers reply first. An id that is
  // already gone is ignored.
  void destroySession(uint64_t id) {
    Session* s = findSession(id);
    if (!s) return;
    leaveRoom(*s);
    closeMedia(*s);
    handleOwners.erase(s->publisherHandle);
    if (s->subscriberHandle) handleOwners.erase(s->subscriberHandle);
    // The connection may be missing here, because connectionClosed() erases it before it destroys
    // the sessions.
    auto conn = connections.find(s->connection);
    if (conn != connections.end()) {
      auto& list = conn->second.sessions;
      list.erase(std::remove(list.begin(), list.end(), id), list.end());
    }
    sessions.erase(id);
  }

  // The session is told with an "error" of the given reason, then removed from the room.
  void expel(Session& s, int code, const char* reason) {
    // This only queues the notice. The callers destroy the session afterwards, and they call this
    // first so that the user learns the reason before anything else about the room.
    Json::Value m(Json::objectValue);
    m["janus"] = "error";
    m["session_id"] = unum(s.id);
    m["error"]["code"] = code;
    m["error"]["reason"] = reason;
    sendTo(s.connection, m);
  }

  // ---- the log-ins -----------------------------------------------------------------------

  bool tokenMatches(const std::string& given) { return sameSecret(given, options.token); }

  void handleSetup(const Request& r, SteadyTime now) {
    const Json::Value* body = jsonObject(*r.message, "body");
    if (!body)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (body)");
    auto plugin = jsonString(*body, "plugin");
    if (!plugin)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (plugin)");
    if (*plugin != kPlugin) return sendError(r, codes::kPluginNotFound, "No such plugin");
    auto ptype = jsonString(*body, "ptype");
    // An absent ptype is equal to neither name, so it ends in the same error as an unknown one.
    if (ptype == "publisher") return publisherSetup(r, *body, now);
    if (ptype == "subscriber") return subscriberSetup(r, *body, now);
    sendError(r, codes::kInvalidJsonObject, "Invalid element type (ptype)");
  }

  // A connection opened without a token in its query never matches.
  bool queryTokenMatches(const Connection& conn) {
    auto token = conn.query.find("token");
    return token != conn.query.end() && tokenMatches(token->second);
  }

  // The room a publisher log-in enters, made when it does not exist. Absent, after the error
  // has been sent, when the user is in the room already and the log-in is not compulsive; a
  // compulsive one takes the place of the earlier session.
  std::optional<uint64_t> roomToEnter(const Request& r, const std::string& appId,
                                      const std::string& roomName, int64_t userId) {
    // The connection is known here, since handle() ignores messages of others, so the index
    // operator does not create one.
    const Connection& conn = connections[r.connection];
    uint64_t roomId = 0;
    auto known = roomIds.find({appId, roomName});
    if (known != roomIds.end()) {
      roomId = known->second;
      // Without "compulsive=true" in the connection's query the log-in is refused and the earlier
      // session stays untouched.
      if (Session* existing = userInRoom(roomId, userId)) {
        auto compulsive = conn.query.find("compulsive");
        if (compulsive == conn.query.end() || compulsive->second != "true") {
          sendError(r, codes::kUserIdExists, "User ID already exists");
          return std::nullopt;
        }
        expel(*existing, codes::kKickedOut, "User is kick out");
        destroySession(existing->id);
        // Looked up again because destroying the earlier session may have erased the room. If user
        // 7 was alone in room 1234, that room is gone now, roomId becomes 0 and a new room with a
        // new id is made below; with others still in it, room 1234 is kept.
        known = roomIds.find({appId, roomName});
        roomId = known == roomIds.end() ? 0 : known->second;
      }
    }
    if (roomId != 0) return roomId;
    // Ids count up from the starting value: the first room is 1234, the next 1235. They are not
    // reused when a room disappears.
    roomId = nextRoomId++;
    Room room;
    room.id = roomId;
    room.appId = appId;
    room.name = roomName;
    rooms[roomId] = room;
    roomIds[{appId, roomName}] = roomId;
    return roomId;
  }

  // A new session of the connection in the room, with its publisher handle; `others` receives
  // the users already there (and the publishers among them) in joining order.
  Session& enterRoom(const Request& r, uint64_t roomId, int64_t userId, std::string display,
                     SteadyTime now, Json::Value& publishers, Json::Value& users) {
    // The room must exist already, which is what roomToEnter() provides. The caller has to
    // announce the new session itself; nothing is sent from here.
    Connection& conn = connections[r.connection];
    Session s;
    s.id = newId();
    s.connection = r.connection;
    s.userId = userId;
    s.display = std::move(display);
    s.roomId = roomId;
    s.inRoom = true;
    s.publisherHandle = newId();
    // Used for the answers when there is no engine. With one, the engine writes its own answers,
    // and a data-channel join replaces this endpoint by what the engine announced.
    s.publisherEndpoint = sdp::makeEndpoint(random);
    s.lastSeen = now;
    handleOwners[s.publisherHandle] = s.id;
    conn.sessions.push_back(s.id);
    conn.loggedIn = true;

    Room& room = rooms[roomId];
    publishers = Json::Value(Json::arrayValue);
    users = Json::Value(Json::arrayValue);
    // Runs before the new session joins the list, so the user does not find itself among those
    // already there.
    for (uint64_t other : room.sessions) {
      const Session* o = findSession(other);
      if (!o) continue;
      if (o->publishing) publishers.append(publisherJson(*o));
      Json::Value u(Json::objectValue);
      u["id"] = num(o->userId);
      u["display"] = o->display;
      u["attribute"] = o->attribute;
      users.append(u);
    }
    room.sessions.push_back(s.id);
    const uint64_t id = s.id;
    // The reference is to the element in the map, so callers can go on filling in the session; it
    // lives until destroySession().
    return sessions[id] = std::move(s);
  }

  void logJoin(const Session& s, const std::string& appId, const std::string& roomName) {
    platform::log::logf(platform::log::Level::Info,
                        "[roomserver] user %lld joined room %llu (%s/%s), session %llu",
                        static_cast<long long>(s.userId), static_cast<unsigned long long>(s.roomId),
                        appId.c_str(), roomName.c_str(), static_cast<unsigned long long>(s.id));
  }

  // The others learn of the new user; the new user, when asked, of those already there.
  void announceJoin(const Session& s, const Json::Value& users, bool tellUsers) {
    // With tellUsers the list goes to the new user itself, and an empty room gives no message. The
    // data-channel join passes false, because greetOverDataChannel() tells its user the same on
    // the channel.
    if (tellUsers && !users.empty()) {
      Json::Value members(Json::objectValue);
      members["userevent"]["users"] = users;
      sendSessionEvent(s, members);
    }
    Json::Value joined(Json::objectValue);
    joined["userevent"]["joined"] = num(s.userId);
    joined["userevent"]["display"] = s.display;
    sendToOthers(s, joined);
    sendRoomEventToOthers(s, qrtc::joinedEvent(roomUser(s, s.published)));
  }

  // A data-channel client's first texts: the media path is up as far as the server is
  // concerned, and who is in the room (the publishers with their streams, then the others).
  void greetOverDataChannel(const Session& s) {
    // Goes out on the publisher handle even when there is a subscriber connection, unlike the room
    // events below, which take the handle that eventHandle() picks.
    sendOverChannel(s.publisherHandle, qrtc::kClientSignal,
                    qrtc::qrtcUpText(s.publisherHandle, clientAddress(s)));
    std::vector<qrtc::RoomUser> publishers;
    std::vector<Json::Value> joined;
    for (Session* other : othersInRoom(s)) {
      // Each of the others is reported once: with its streams when it publishes, and by a plain
      // joined event without streams when it does not. The latter are collected so that they
      // follow the publishers.
      if (other->publishing)
        publishers.push_back(roomUser(*other, other->published));
      else
        joined.push_back(qrtc::joinedEvent(roomUser(*other, {})));
    }
    if (!publishers.empty()) sendRoomEvent(s, qrtc::publishersEvent(publishers));
    for (const auto& event : joined) sendRoomEvent(s, event);
  }

  void publisherSetup(const Request& r, const Json::Value& body, SteadyTime now) {
    // The token and the mandatory fields are checked before roomToEnter(), so a refused request
    // neither creates a room nor pushes out an earlier session.
    if (!queryTokenMatches(connections[r.connection])) {
      return sendError(r, codes::kUnauthorized, "Unauthorized request (wrong or missing token)");
    }
    auto appId = jsonString(body, "app_id");
    auto roomName = jsonString(body, "room_name");
    auto userId = jsonInt64(body, "id");
    if (!appId || appId->empty())
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (app_id)");
    if (!roomName || roomName->empty())
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (room_name)");
    if (!userId)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (id)");
    auto roomId = roomToEnter(r, *appId, *roomName, *userId);
    if (!roomId) return;

    Json::Value publishers, users;
    // A missing display name becomes an empty one instead of refusing the log-in.
    Session& stored = enterRoom(r, *roomId, *userId, jsonString(body, "display").value_or(""), now,
                                publishers, users);
    if (const Json::Value* config = jsonObject(body, "session_config")) {
      stored.partialSdp = jsonBool(*config, "partialsdp").value_or(false);
    }

    Json::Value m(Json::objectValue);
    m["janus"] = "setuped";
    m["transaction"] = r.transaction;
    m["session_id"] = unum(stored.id);
    m["sender"] = unum(stored.publisherHandle);
    Json::Value& data = m["data"];
    data["videoroom"] = "joined";
    data["ptype"] = "publisher";
    data["room"] = unum(stored.roomId);
    data["session_id"] = unum(stored.id);
    data["handle_id"] = unum(stored.publisherHandle);
    data["id"] = num(stored.userId);
    data["display"] = stored.display;
    data["publishers"] = publishers;
    // Queued before announceJoin(), so the client has its session id before the first "userevent"
    // that carries it.
    sendTo(r.connection, m);
    logJoin(stored, *appId, *roomName);
    announceJoin(stored, users, true);
  }

  // Three steps that depend on each other: the engine answers the offer, then the endpoint is
  // asked what it announces, and both are joined into the transport that the reply will carry.
  // False at any step leaves it to the caller to destroy the session. It needs the relay.
  bool answerJoinedPublisher(Session& s, const std::string& offer, sdp::Encryption encryption,
                             std::map<std::string, uint32_t>& ssrcs) {
    std::string error;
    auto answer = relay->answerPublisher(s.publisherHandle, offer, ssrcs, &error);
    if (!answer) {
      platform::log::logf(platform::log::Level::Warning,
                          "[roomserver] data-channel join of user %lld not answered: %s",
                          static_cast<long long>(s.userId), error.c_str());
      return false;
    }
    auto endpoint =
        relay->publisherTransport(s.publisherHandle, encryption == sdp::Encryption::Sdes);
    if (!endpoint) return false;
    auto transport = qrtc::answerTransport(*answer, *endpoint);
    if (!transport) return false;
    s.publisherEndpoint = *transport;
    return true;
  }

  // The join announces the publisher's streams, so the user publishes from the moment it
  // joins and the others can subscribe without any further request. With media, the SSRCs are
  // those the server's endpoint received the offer with.
  void recordJoinedStreams(Session& s, const qrtc::JoinRequest& join,
                           const std::map<std::string, uint32_t>& ssrcs) {
    std::vector<PublishedStream> published;
    for (const auto& stream : join.publisherStreams) {
      // Without media nothing else has checked the join's streams; what others are told of
      // stays well formed.
      bool known = stream.type == "audio" || stream.type == "video" || stream.type == "data";
      if (!known || stream.mid.empty() || !platform::isValidUtf8(stream.mid)) continue;
      PublishedStream p;
      p.mid = stream.mid;
      p.type = stream.type;
      p.ssrc = stream.ssrc;
      // The SSRC found by the engine wins over the one named in the join; without an entry for
      // this mid the join's value stays.
      if (auto it = ssrcs.find(stream.mid); it != ssrcs.end()) p.ssrc = it->second;
      published.push_back(p);
    }
    s.published = published;
    // A join whose streams were all skipped, or that had none, enters the room as a user who does
    // not publish, and announcePublished() then says nothing about it.
    s.publishing = !published.empty();
    s.everPublished = s.publishing;
  }

  // The client writes both descriptions of its subscriber connection from the reply; the
  // server's endpoint takes the same offer as its own and the client's answer to it.
  bool negotiateJoinedSubscriber(Session& s, const qrtc::JoinRequest& join) {
    auto texts = qrtc::subscriberTexts(join, s.subscriberEndpoint, s.id);
    if (!texts) return false;
    const bool sdes = join.encryption == sdp::Encryption::Sdes;
    std::string error;
    // The answer is applied only after the offer was taken, as it answers exactly that offer. It
    // is passed as a whole answer, since there is no earlier one to merge it into.
    if (relay->offerSubscriber(s.subscriberHandle, texts->offer, sdes, &error) &&
        relay->answerSubscriber(s.subscriberHandle, texts->answer, false, &error)) {
      return true;
    }
    platform::log::logf(platform::log::Level::Warning,
                        "[roomserver] data-channel subscriber of user %lld not negotiated: %s",
                        static_cast<long long>(s.userId), error.c_str());
    return false;
  }

  // The data-channel join: one request logs the user in with both handles, and the reply
  // carries what the server's endpoints announce, from which the client writes the server's
  // descriptions itself.
  void qrtcJoin(const Request& r, SteadyTime now) {
    if (!queryTokenMatches(connections[r.connection])) {
      return sendError(r, codes::kUnauthorized, "Unauthorized request (wrong or missing token)");
    }
    const Json::Value* body = jsonObject(*r.message, "body");
    if (!body)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (body)");
    std::string missing;
    // The missing element's name comes back through the second argument and goes into the error
    // text.
    auto join = qrtc::readJoin(*body, &missing);
    if (!join) {
      return sendError(r, codes::kMissingMandatoryElement,
                       "Missing mandatory element (" + missing + ")");
    }
    // With media, the server's endpoint answers the offer that the client made, as far as the
    // join tells it; the client then writes the same answer from the reply.
    std::optional<std::string> offer;
    if (relay) {
      offer = qrtc::publisherOffer(*join, 1);
      if (!offer) return sendError(r, codes::kInvalidSdp, "Invalid publisher facts");
      // Tried with an empty endpoint just to learn whether the client's facts yield descriptions
      // at all; the texts are thrown away and written again with the real endpoint in
      // negotiateJoinedSubscriber().
      if (join->withSubscriber && !qrtc::subscriberTexts(*join, sdp::Endpoint(), 1))
        return sendError(r, codes::kInvalidSdp, "Invalid subscriber facts");
    }
    // Comes after the checks above because a compulsive log-in removes the user's earlier session
    // here: facts that cannot work should not cost the user a session that does.
    auto roomId = roomToEnter(r, join->appId, join->roomName, join->userId);
    if (!roomId) return;

    Json::Value publishers, users;
    Session& s = enterRoom(r, *roomId, join->userId, join->display, now, publishers, users);
    // Set early, because this flag decides everywhere whether the user is reached over the
    // WebSocket or over its data channels.
    s.dataChannel = true;
    s.subscribeMode = join->subscribeMode;
    std::map<std::string, uint32_t> ssrcs;
    // When the engine refuses, the half-made session is destroyed again, which also drops its
    // handles and the room if it was the only user. The reference s is dead from then on, so only
    // the request is used for the error.
    if (relay && !answerJoinedPublisher(s, *offer, join->encryption, ssrcs)) {
      const uint64_t id = s.id;
      destroySession(id);
      return sendError(r, codes::kInvalidSdp, "Invalid publisher facts");
    }
    // Possible only now that the endpoint exists, since the relay ignores this for a handle
    // without one. The same holds for the subscriber handle below.
    if (relay) relay->signalOverDataChannels(s.publisherHandle);
    qrtc::Joined joined;
    joined.transaction = r.transaction;
    joined.sessionId = s.id;
    joined.roomId = s.roomId;
    joined.encryption = join->encryption;
    joined.publisher = {s.publisherHandle, s.publisherEndpoint};
    if (join->withSubscriber) {
      // Handle and encryption are set before subscriberEndpoint() is called, because it takes both
      // from the session; the negotiation then needs the endpoint.
      s.subscriberHandle = newId();
      handleOwners[s.subscriberHandle] = s.id;
      s.subscriberEncryption = join->encryption;
      s.subscriberEndpoint = subscriberEndpoint(s);
      if (relay && !negotiateJoinedSubscriber(s, *join)) {
        const uint64_t id = s.id;
        destroySession(id);
        return sendError(r, codes::kInvalidSdp, "Invalid subscriber facts");
      }
      if (relay) relay->signalOverDataChannels(s.subscriberHandle);
      // Filled in after the negotiation, so a refused subscriber leaves no sections behind. They
      // carry no feeds yet; autoSubscribe() or the client's requests add those.
      s.sections = preparedSections(*join);
      joined.subscriber = qrtc::JoinedSide{s.subscriberHandle, s.subscriberEndpoint};
    }
    sendTo(r.connection, qrtc::joinedMessage(joined));
    logJoin(s, join->appId, join->roomName);
    // Has to precede the announcements below, which read the published streams from the session.
    recordJoinedStreams(s, *join, ssrcs);
    // Room events reach a data-channel client on its data channel, not here.
    announceJoin(s, users, false);
    greetOverDataChannel(s);
    // Both directions are served: this loop routes the publishers already there to the new user,
    // and announcePublished() after it routes the new user's streams to the others.
    for (Session* other : othersInRoom(s))
      if (other->publishing) autoSubscribe(s, *other);
    // An empty earlier list and wasPublishing false make the user a new publisher to the others,
    // so its streams are told in full.
    announcePublished(s, {}, false);
  }

  // In the auto modes the server itself routes what the user receives onto free prepared
  // sections ("auto": every stream, "audio_auto": the audio ones) and tells its client which
  // section carries which stream.
  void autoSubscribe(Session& to, const Session& publisher) {
    // Does nothing for default-mode clients, for users without a subscriber connection and for the
    // publisher itself, so callers can pass everyone in the room.
    if (!to.dataChannel || !to.subscriberHandle || to.id == publisher.id) return;
    for (const auto& p : publisher.published) {
      // With a publisher sending audio "0", video "1" and data "2", "auto" takes 0 and 1,
      // "audio_auto" takes only 0, and any other mode, such as "manual", takes none.
      const bool wanted = to.subscribeMode == "auto"
                              ? p.type == "audio" || p.type == "video"
                              : to.subscribeMode == "audio_auto" && p.type == "audio";
      // Streams already routed are skipped, so calling this again after the publisher adds a
      // stream fills a section only for the new one.
      if (!wanted || subscribed(to, publisher.userId, p.mid)) continue;
      auto free = std::find_if(to.sections.begin(), to.sections.end(), [&](const SubSection& x) {
        return x.type == p.type && x.feeds.empty();
      });
      if (free == to.sections.end()) continue;  // every section of the kind carries a stream
      // Receiving is switched on again too, as an earlier request may have switched it off while
      // the section served another stream. The new route starts with the next sync, without an
      // offer.
      free->feeds = {FeedRef{publisher.userId, p.mid, publisher.display, p.description}};
      free->receive = true;
      sendOverChannel(
          to.subscriberHandle, qrtc::kClientSignal,
          qrtc::feedInfoText(to.subscriberHandle, free->mid, p.type, p.mid, publisher.userId));
    }
  }

  // The receiving sections that the client prepared, each with the SSRC that the server sends
  // it under; the data-channel requests route publishers' streams onto them.
  std::vector<SubSection> preparedSections(const qrtc::JoinRequest& join) {
    // No offer follows from these: client and endpoint have negotiated them in the join already.
    // From then on only the feeds change, while mids and SSRCs stay.
    std::vector<SubSection> sections;
    for (const auto& stream : join.subscriberStreams) {
      SubSection section;
      section.mid = stream.mid;
      section.mindex = static_cast<int>(sections.size());
      section.type = stream.type;
      section.ssrc = stream.ssrc;
      sections.push_back(section);
    }
    return sections;
  }

  void subscriberSetup(const Request& r, const Json::Value& body, SteadyTime now) {
    Connection& conn = connections[r.connection];
    std::string token;
    // A token in the body takes precedence; the connection's query is consulted only when the body
    // has none.
    if (auto t = jsonString(body, "token")) {
      token = *t;
    } else if (auto it = conn.query.find("token"); it != conn.query.end()) {
      token = it->second;
    }
    if (!tokenMatches(token)) {
      return sendError(r, codes::kUnauthorized, "Unauthorized request (wrong or missing token)");
    }
    auto roomId = jsonInt64(body, "room");
    auto userId = jsonInt64(body, "id");
    if (!roomId)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (room)");
    if (!userId)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (id)");
    // The subscriber belongs to the publisher session of the same user on this connection.
    Session* s = nullptr;
    // Only sessions of this connection are searched, so a client cannot attach a subscriber to a
    // session that another connection opened, even with the right room and user id.
    for (uint64_t id : conn.sessions) {
      Session* candidate = findSession(id);
      if (candidate && candidate->inRoom && candidate->userId == *userId &&
          candidate->roomId == static_cast<uint64_t>(*roomId)) {
        s = candidate;
      }
    }
    if (!s) return sendError(r, codes::kSessionNotFound, "No such session");
    // A session has one subscriber handle for its whole life; further streams are added to it with
    // "subscribe".
    if (s->subscriberHandle) return sendError(r, codes::kAlreadyJoined, "Already subscribed");
    s->lastSeen = now;
    // Handle and encryption must be in the session before subscriberEndpoint() reads them in the
    // lines below.
    s->subscriberHandle = newId();
    handleOwners[s->subscriberHandle] = s->id;
    s->subscriberEncryption =
        sdp::encryptionFromName(jsonString(body, "encryptmode").value_or("dtls"));
    s->subscriberEndpoint = subscriberEndpoint(*s);

    std::set<size_t> touched;
    Json::Value added(Json::arrayValue);
    // Feeds are optional, and unsuitable entries are skipped without an error: the handle is then
    // attached with an empty stream list.
    if (const Json::Value* feeds = jsonArray(body, "feeds")) addFeeds(*s, *feeds, touched, added);

    Json::Value m(Json::objectValue);
    m["janus"] = "setuped";
    m["transaction"] = r.transaction;
    m["session_id"] = unum(s->id);
    m["sender"] = unum(s->subscriberHandle);
    Json::Value& data = m["data"];
    data["videoroom"] = "attached";
    data["ptype"] = "subscriber";
    data["room"] = unum(s->roomId);
    data["handle_id"] = unum(s->subscriberHandle);
    data["streams"] = added;
    // With no section there is nothing to offer, and the first offer comes with a later
    // "subscribe". The offer here is whole even for clients that asked for partial ones, as they
    // hold no earlier sections.
    if (!s->sections.empty()) m["jsep"] = subscriberJsep(*s, touched, true);
    sendTo(r.connection, m);
  }

  // ---- subscriptions -----------------------------------------------------------------------

  bool subscribed(const Session& s, int64_t feedId, const std::string& feedMid) {
    // Closed sections do not count, so a stream that was unsubscribed can be subscribed again.
    for (const auto& section : s.sections) {
      if (!section.active) continue;
      for (const auto& f : section.feeds) {
        if (f.feedId == feedId && f.feedMid == feedMid) return true;
      }
    }
    return false;
  }

  // An empty result means "every stream of this publisher" to both callers. Entries that are no
  // strings are dropped, so a list holding nothing else also means every stream.
  std::vector<std::string> midsOf(const Json::Value& feed) {
    std::vector<std::string> mids;
    if (const Json::Value* list = jsonArray(feed, "mids")) {
      for (const auto& m : *list) {
        if (auto text = jsonAsString(m)) mids.push_back(*text);
      }
    }
    return mids;
  }

  // Adds the wanted streams of each feed entry {"id", "mids"} to the handle; unknown
  // publishers, unknown mids and streams already received are skipped.
  void addFeeds(Session& s, const Json::Value& feeds, std::set<size_t>& touched,
                Json::Value& added) {
    for (const auto& feed : feeds) {
      auto id = jsonInt64(feed, "id");
      if (!id) continue;
      Session* publisher = userInRoom(s.roomId, *id);
      if (!publisher || !publisher->publishing) continue;
      std::vector<std::string> mids = midsOf(feed);
      // Takes what the publisher sends at this moment; streams it adds later are not subscribed by
      // this request.
      if (mids.empty()) {
        for (const auto& p : publisher->published) mids.push_back(p.mid);
      }
      for (const auto& mid : mids) {
        auto stream = std::find_if(publisher->published.begin(), publisher->published.end(),
                                   [&](const PublishedStream& p) { return p.mid == mid; });
        // The check against existing subscriptions also covers this very request: a mid named
        // twice is added once, because the first one is in the sections by then.
        if (stream == publisher->published.end() || subscribed(s, *id, mid)) continue;
        FeedRef ref{*id, mid, publisher->display, stream->description};
        // An index equal to the number of sections means "make a new one". Audio and video always
        // end there; a data stream goes into the open data section when there is one. For example,
        // after feed 7 with audio, video and data gave sections 0, 1 and 2, the data of feed 8
        // joins section 2 and only its audio and video open sections 3 and 4.
        size_t index = s.sections.size();
        if (stream->type == "data") {
          for (size_t i = 0; i < s.sections.size(); ++i) {
            if (s.sections[i].active && s.sections[i].type == "data") index = i;
          }
        }
        if (index == s.sections.size()) {
          SubSection section;
          // Section 4 gets mid "4". Only video has a second SSRC, for retransmissions, and data
          // has none because it does not travel as RTP.
          section.mindex = s.nextMindex++;
          section.mid = std::to_string(section.mindex);
          section.type = stream->type;
          if (section.type != "data") section.ssrc = newSsrc();
          if (section.type == "video") section.rtxSsrc = newSsrc();
          s.sections.push_back(section);
        }
        s.sections[index].feeds.push_back(ref);
        // A set, because several data streams of one request can touch the same section, which
        // must appear once in a partial offer.
        touched.insert(index);
        added.append(streamEntry(s.sections[index], ref, true));
      }
    }
    // Engine mode: a connection starts its data-channel association only when its transport
    // first connects, so a data section added by a later offer would never carry anything. The
    // handle's first offer therefore carries the data section through which the publishers'
    // data-channel messages reach the subscriber, whether a subscribed publisher sends data yet
    // or not; the section stays open for the handle's life.
    if (relay && s.offerVersion == 0 && !s.sections.empty() &&
        std::none_of(s.sections.begin(), s.sections.end(),
                     [](const SubSection& x) { return x.type == "data"; })) {
      SubSection section;
      section.mindex = s.nextMindex++;
      section.mid = std::to_string(section.mindex);
      section.type = "data";
      // The size before push_back() is the index that the new section will have. It is marked as
      // touched but not put into added, since no publisher's stream came with it.
      touched.insert(s.sections.size());
      s.sections.push_back(section);
    }
  }

  void subscribe(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    const Json::Value* feeds = jsonArray(body, "feeds");
    if (!feeds || feeds->empty()) {
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (feeds)");
    }
    std::set<size_t> touched;
    Json::Value added(Json::arrayValue);
    addFeeds(s, *feeds, touched, added);
    // When every wanted stream was unknown or already received, the request fails as a whole; if
    // at least one was new, it succeeds and the reply lists only the new ones.
    if (added.empty()) {
      return sendPluginError(r, handle, codes::kNothingToSubscribe, "No new stream to subscribe");
    }
    Json::Value data(Json::objectValue);
    data["videoroom"] = "updated";
    data["room"] = unum(s.roomId);
    data["subscribed"] = "ok";
    data["streams"] = added;
    // The client that asked for partial offers gets just the touched sections. The negotiation is
    // finished by its "start" request, which brings the answer.
    sendPluginEvent(r, handle, data, subscriberJsep(s, touched, !s.partialSdp));
  }

  void unsubscribe(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    const Json::Value* feeds = jsonArray(body, "feeds");
    if (!feeds || feeds->empty()) {
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (feeds)");
    }
    std::set<size_t> touched;
    Json::Value removed(Json::arrayValue);
    // Feeds and mids that match nothing are passed over; only a request that removes nothing at
    // all is an error. The publisher need not be in the room any more, because only the session's
    // own feeds are searched.
    for (const auto& feed : *feeds) {
      auto id = jsonInt64(feed, "id");
      if (!id) continue;
      std::vector<std::string> mids = midsOf(feed);
      for (size_t i = 0; i < s.sections.size(); ++i) {
        SubSection& section = s.sections[i];
        if (!section.active) continue;
        auto& refs = section.feeds;
        for (auto it = refs.begin(); it != refs.end();) {
          // For example {"id": 7} removes everything received from user 7, while {"id": 7, "mids":
          // ["1"]} removes only its stream "1".
          bool match = it->feedId == *id && (mids.empty() || std::find(mids.begin(), mids.end(),
                                                                       it->feedMid) != mids.end());
          if (!match) {
            ++it;
            continue;
          }
          // The entry is written before erase(), which ends the feed it describes; erase() then
          // gives the position to go on from.
          removed.append(streamEntry(section, *it, false));
          it = refs.erase(it);
          touched.insert(i);
        }
        // A section closes when its last feed is gone, so the data section stays open while
        // another publisher still uses it. In engine mode it stays open even when empty, for the
        // reason given in addFeeds().
        if (refs.empty() && !(relay && section.type == "data")) section.active = false;
      }
    }
    if (removed.empty()) {
      return sendPluginError(r, handle, codes::kNothingToUnsubscribe, "No such subscription");
    }
    Json::Value data(Json::objectValue);
    data["videoroom"] = "updated";
    data["room"] = unum(s.roomId);
    data["unsubscribed"] = "ok";
    data["streams"] = removed;
    sendPluginEvent(r, handle, data, subscriberJsep(s, touched, !s.partialSdp));
  }

  // Takes the client's answer to the latest subscriber offer. handleMessageRequest() lets this
  // request through only on the subscriber handle.
  void start(const Request& r, Session& s, uint64_t handle) {
    const Json::Value* jsep = jsonObject(*r.message, "jsep");
    auto type = jsep ? jsonString(*jsep, "type") : std::nullopt;
    auto sdpText = jsep ? jsonString(*jsep, "sdp") : std::nullopt;
    if (!jsep || type != "answer" || !sdpText) {
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (jsep answer)");
    }
    // Without an engine this is the only check of the answer; with one, the engine judges the text
    // as well.
    if (sdp::parseSections(*sdpText).empty()) {
      return sendPluginError(r, handle, codes::kInvalidSdp, "Invalid SDP");
    }
    if (relay) {
      std::string error;
      // A partial answer covers only the sections of a partial offer, and the relay merges it into
      // the last whole one.
      bool partial = jsonBool(*jsep, "partial").value_or(false);
      if (!relay->answerSubscriber(handle, *sdpText, partial, &error)) {
        platform::log::logf(platform::log::Level::Warning,
                            "[roomserver] subscriber answer refused by the media engine: %s",
                            platform::log::maskSecretsInText(error).c_str());
        return sendPluginError(r, handle, codes::kInvalidSdp, "Invalid SDP");
      }
    }
    sendAck(r);
    sendPluginEvent(r, handle, okData(s, "started"));
    // Later answers, which follow every subscribe and unsubscribe, do not repeat the notice.
    if (!s.subscriberUp) {
      s.subscriberUp = true;
      sendWebrtcUp(s, handle);
    }
  }

  // Sent without a transaction, since it answers no request. It follows from an accepted
  // description; the state of the media connection is not consulted.
  void sendWebrtcUp(const Session& s, uint64_t handle) {
    Json::Value m(Json::objectValue);
    m["janus"] = "webrtcup";
    m["session_id"] = unum(s.id);
    m["sender"] = unum(handle);
    m["clientUdpIp"] = clientAddress(s);
    sendTo(s.connection, m);
  }

  // The address the session's WebSocket came from, as the server saw it.
  std::string clientAddress(const Session& s) const {
    // Empty once the connection has been closed.
    auto conn = connections.find(s.connection);
    return conn == connections.end() ? "" : conn->second.remoteAddress;
  }

  // Changes only the flags; the forwardings follow in syncMediaAndSend(), so no new offer is
  // needed. Entries lacking either member and unknown mids are passed over, and the reply is the
  // same.
  void configureReceive(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    if (const Json::Value* streams = jsonArray(body, "streams")) {
      for (const auto& entry : *streams) {
        auto mid = jsonString(entry, "mid");
        auto receive = jsonBool(entry, "receive");
        if (!mid || !receive) continue;
        for (auto& section : s.sections) {
          if (section.mid == *mid) section.receive = *receive;
        }
      }
    }
    sendPluginEvent(r, handle, okData(s, "configured"));
  }

  // ---- publishing --------------------------------------------------------------------------

  void publish(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    // The name is taken over before the offer is examined, so it changes even when the offer is
    // refused below.
    if (auto display = jsonString(body, "display")) s.display = *display;
    const Json::Value* jsep = jsonObject(*r.message, "jsep");
    if (!jsep) {
      // A configure without an offer only updates what it names.
      sendAck(r);
      return sendPluginEvent(r, handle, okData(s, "configured"));
    }
    auto type = jsonString(*jsep, "type");
    auto sdpText = jsonString(*jsep, "sdp");
    if (type != "offer" || !sdpText) {
      return sendPluginError(r, handle, codes::kInvalidElement, "Invalid element (jsep)");
    }
    auto sections = sdp::parseSections(*sdpText);
    // Nothing about the published streams has changed up to here or in the engine's refusal below,
    // so a failed offer leaves the earlier publication in place.
    if (sections.empty()) return sendPluginError(r, handle, codes::kInvalidSdp, "Invalid SDP");
    std::optional<std::string> engineAnswer;
    std::map<std::string, uint32_t> ssrcs;
    if (relay) {
      std::string error;
      // Fills ssrcs by mid with what the engine found in the offer. They become the source side of
      // the routes in wantedRoutes().
      engineAnswer = relay->answerPublisher(handle, *sdpText, ssrcs, &error);
      if (!engineAnswer) {
        platform::log::logf(platform::log::Level::Warning,
                            "[roomserver] publisher offer refused by the media engine: %s",
                            platform::log::maskSecretsInText(error).c_str());
        return sendPluginError(r, handle, codes::kInvalidSdp, "Invalid SDP");
      }
    }

    // What the request body says about the streams, by mid; the offer itself carries neither. If a
    // mid is named twice, the later entry counts.
    std::map<std::string, std::pair<std::string, int64_t>> described;
    if (const Json::Value* streams = jsonArray(body, "streams")) {
      for (const auto& e : *streams) {
        auto mid = jsonString(e, "mid");
        if (!mid) continue;
        described[*mid] = {jsonString(e, "description").value_or(""),
                           jsonInt64(e, "bitrate").value_or(0)};
      }
    }
    ++s.answerVersion;
    const std::string answerText =
        engineAnswer ? *engineAnswer
                     : sdp::publisherAnswer(sections, s.publisherEndpoint, s.id, s.answerVersion);
    // What the answer took for each video stream is what its subscribers are offered.
    std::map<std::string, sdp::VideoCodec> answeredCodecs;
    // The codec is read from the answer, not from the offer: an offer may list several codecs, and
    // the answer shows which was taken. This works the same for the engine's text and for the
    // server's own.
    for (const auto& section : sdp::parseSections(answerText))
      answeredCodecs[section.mid] = section.videoCodec;
    std::vector<PublishedStream> published;
    for (const auto& section : sections) {
      std::string streamType = sdp::streamType(section);
      // Sections that the client rejected, that have no mid or for which no stream type is found
      // are not published; nobody could name them in a subscription.
      if (section.rejected || section.mid.empty() || streamType.empty()) continue;
      PublishedStream p;
      p.mid = section.mid;
      p.type = streamType;
      if (auto it = described.find(section.mid); it != described.end()) {
        p.description = it->second.first;
        p.bitrate = it->second.second;
      }
      if (auto it = ssrcs.find(section.mid); it != ssrcs.end()) p.ssrc = it->second;
      if (auto it = answeredCodecs.find(section.mid); it != answeredCodecs.end())
        p.videoCodec = it->second;
      published.push_back(p);
    }

    sendAck(r);
    Json::Value data = okData(s, "configured");
    Json::Value answer(Json::objectValue);
    answer["type"] = "answer";
    answer["sdp"] = answerText;
    // Kept as it was, together with wasPublishing, because the announcement at the end compares
    // the old list with the new one.
    std::vector<PublishedStream> before = s.published;
    bool wasPublishing = s.publishing;
    s.published = published;
    s.publishing = !published.empty();
    s.everPublished = s.everPublished || s.publishing;
    data["streams"] = publishedStreamsJson(s);
    // The publisher gets its answer before the others are told of the streams; the order of
    // queueing is the order of sending.
    sendPluginEvent(r, handle, data, answer);
    if (!s.publisherUp) {
      s.publisherUp = true;
      sendWebrtcUp(s, handle);
    }
    announcePublished(s, before, wasPublishing);
  }

  // Tells the others about a new publisher, or about the streams a publisher added or removed.
  void announcePublished(Session& s, const std::vector<PublishedStream>& before,
                         bool wasPublishing) {
    // Called after the session's new streams are stored. First everyone is told of them, then they
    // are routed to the users in the auto modes, so such a client hears of a stream before it
    // learns which section carries it.
    if (!s.publishing) return;
    announcePublishedStreams(s, before, wasPublishing);
    for (Session* other : othersInRoom(s)) autoSubscribe(*other, s);
  }

  void announcePublishedStreams(Session& s, const std::vector<PublishedStream>& before,
                                bool wasPublishing) {
    // A user who was not publishing is announced in full as a new publisher; otherwise only the
    // difference is told. Going from publishing to unpublished and back therefore counts as new.
    if (!wasPublishing) {
      Json::Value data(Json::objectValue);
      data["videoroom"] = "publisherevent";
      data["room"] = unum(s.roomId);
      data["publishers"].append(publisherJson(s));
      Json::Value members(Json::objectValue);
      members["data"] = data;
      sendToOthers(s, members);
      for (const auto& event : qrtc::publishedEvents(roomUser(s, s.published)))
        sendRoomEventToOthers(s, event);
      return;
    }
    // Streams are the same when mid and type agree. A change of description or bitrate alone is
    // not announced, and a mid that changes its type counts as one stream removed and one added.
    auto has = [](const std::vector<PublishedStream>& list, const PublishedStream& p) {
      return std::any_of(list.begin(), list.end(), [&](const PublishedStream& q) {
        return q.mid == p.mid && q.type == p.type;
      });
    };
    Json::Value added(Json::arrayValue), removed(Json::arrayValue);
    auto entry = [](const PublishedStream& p) {
      Json::Value e(Json::objectValue);
      e["type"] = p.type;
      e["mid"] = p.mid;
      if (!p.description.empty()) e["description"] = p.description;
      e["active"] = true;
      return e;
    };
    std::vector<PublishedStream> fresh;
    // For example, from {0 audio, 1 video} to {0 audio, 2 data}: stream 2 goes into added and
    // fresh, stream 1 into removed, and stream 0 is not mentioned.
    for (const auto& p : s.published) {
      if (has(before, p)) continue;
      added.append(entry(p));
      fresh.push_back(p);
    }
    for (const auto& event : qrtc::publishedEvents(roomUser(s, fresh)))
      sendRoomEventToOthers(s, event);
    for (const auto& p : before) {
      if (!has(s.published, p)) removed.append(entry(p));
    }
    // A renegotiation that leaves the set of streams as it was tells the others nothing.
    if (added.empty() && removed.empty()) return;
    Json::Value data(Json::objectValue);
    data["videoroom"] = "streamevent";
    data["room"] = unum(s.roomId);
    data["id"] = num(s.userId);
    data["display"] = s.display;
    data["attribute"] = s.attribute;
    if (!added.empty()) data["added"] = added;
    if (!removed.empty()) data["removed"] = removed;
    Json::Value members(Json::objectValue);
    members["data"] = data;
    sendToOthers(s, members);
  }

  // Stops the publication but keeps the handle and its endpoint, so the user can publish again
  // with a new offer. everPublished stays set for the later departure notice.
  void unpublish(const Request& r, Session& s, uint64_t handle) {
    if (!s.publishing)
      return sendPluginError(r, handle, codes::kNotPublished, "Can't unpublish, not published");
    s.publishing = false;
    // With the list empty, wantedRoutes() finds no source any more and the forwardings end in this
    // call's sync. The subscribers' sections stay until they unsubscribe.
    s.published.clear();
    sendPluginEvent(r, handle, okData(s, "unpublished"));
    Json::Value data(Json::objectValue);
    data["videoroom"] = "publisherevent";
    data["room"] = unum(s.roomId);
    data["unpublished"]["id"] = num(s.userId);
    Json::Value members(Json::objectValue);
    members["data"] = data;
    sendToOthers(s, members);
  }

  // ---- messages, attributes, administration --------------------------------------------------

  void sendData(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    auto text = jsonString(body, "data");
    if (!text) return sendPluginError(r, handle, codes::kMissingElement, "Missing element (data)");
    // A receiver of 0, or none, means everyone else in the room.
    int64_t to = jsonInt64(body, "to").value_or(0);
    bool internal = jsonBool(body, "internal").value_or(false);
    Session* target = nullptr;
    if (to != 0) {
      target = userInRoom(s.roomId, to);
      if (!target) return sendPluginError(r, handle, codes::kNoSuchUser, "No such user");
    }
    // The sender is always the session's own user, whatever the body claims.
    Json::Value members = recvData(s.userId, to, *text, internal);
    // A named receiver may be the sender itself, which then gets its own message back; a message
    // to the room leaves the sender out.
    std::vector<Session*> receivers = target ? std::vector<Session*>{target} : othersInRoom(s);
    for (Session* receiver : receivers) {
      if (!receiver->dataChannel) {
        sendSessionEvent(*receiver, members);
      } else if (!internal) {
        // What the session itself uses is of no meaning to a data-channel client.
        sendOverChannel(eventHandle(*receiver), qrtc::kClientSignal,
                        qrtc::userMessageText(s.userId, to, *text));
      }
    }
    sendPluginEvent(r, handle, okData(s, "senddata"));
  }

  // The others get no notice. They see the new value when they ask with "getuserattribute", or in
  // the lists that a later log-in receives.
  void setAttribute(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    auto attribute = jsonString(body, "userattribute");
    if (!attribute)
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (userattribute)");
    s.attribute = *attribute;
    Json::Value data = okData(s, "setuserattribute");
    data["id"] = num(s.userId);
    data["userattribute"] = s.attribute;
    sendPluginEvent(r, handle, data);
  }

  // Finds users of the same room only, the asking one included.
  void getAttribute(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    auto id = jsonInt64(body, "id");
    if (!id) return sendPluginError(r, handle, codes::kMissingElement, "Missing element (id)");
    Session* user = userInRoom(s.roomId, *id);
    if (!user) return sendPluginError(r, handle, codes::kNoSuchUser, "No such user");
    Json::Value data(Json::objectValue);
    data["videoroom"] = "event";
    data["room"] = unum(s.roomId);
    data["id"] = num(user->userId);
    data["userattribute"] = user->attribute;
    sendPluginEvent(r, handle, data);
  }

  void forwardConfigure(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    auto target = jsonInt64(body, "target");
    if (!target)
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (target)");
    Session* user = userInRoom(s.roomId, *target);
    if (!user) return sendPluginError(r, handle, codes::kNoSuchUser, "No such user");
    // Every request sets all three, and one that is not named becomes false: {"audio": true} alone
    // also clears an earlier mark for video and data.
    user->mutedAudio = jsonBool(body, "audio").value_or(false);
    user->mutedVideo = jsonBool(body, "video").value_or(false);
    user->mutedData = jsonBool(body, "data").value_or(false);
    sendPluginEvent(r, handle, okData(s, "forwardconfigure"));
    int64_t targetId = user->userId;
    // The message goes to everyone in the room, the asking user and the target among them. Only
    // the target's copy has "self" true, which is why it is built per receiver.
    bool audio = user->mutedAudio, video = user->mutedVideo, data = user->mutedData;
    sendToRoom(s.roomId, [&](const Session& to) {
      Json::Value members(Json::objectValue);
      Json::Value& f = members["forwardconfigure"];
      f["self"] = to.userId == targetId;
      f["id"] = num(targetId);
      f["audio"] = audio;
      f["video"] = video;
      f["data"] = data;
      return members;
    });
  }

  void kickOut(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    auto target = jsonInt64(body, "target");
    if (!target)
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (target)");
    Session* user = userInRoom(s.roomId, *target);
    if (!user) return sendPluginError(r, handle, codes::kNoSuchUser, "No such user");
    // Answered first because a user may name itself as the target; its session, and with it s, is
    // gone by the end of this function.
    sendPluginEvent(r, handle, okData(s, "kickoutuser"));
    expel(*user, codes::kKickedOut, "User is kick out");
    Json::Value members(Json::objectValue);
    members["userkickout"]["id"] = num(user->userId);
    // The others get this notice first and then the usual leaving events, which destroySession()
    // causes through leaveRoom().
    sendToOthers(*user, members);
    destroySession(user->id);
  }

  void disband(const Request& r, Session& s, uint64_t handle) {
    // Answered first, since the asking user's own session is destroyed below with the rest.
    sendPluginEvent(r, handle, okData(s, "disbandroom"));
    auto room = rooms.find(s.roomId);
    if (room == rooms.end()) return;
    // A copy, because the room and its list are erased before the sessions are destroyed.
    std::vector<uint64_t> members = room->second.sessions;
    for (uint64_t id : members) {
      if (Session* member = findSession(id))
        expel(*member, codes::kRoomDisbanded, "Room is disbanded");
    }
    // Everyone is told already; the sessions go without further notices.
    roomIds.erase({room->second.appId, room->second.name});
    rooms.erase(room);
    for (uint64_t id : members) {
      // With inRoom false, leaveRoom() returns at once and sends nothing. The media and the
      // handles are still released, because destroySession() does that itself.
      if (Session* member = findSession(id)) member->inRoom = false;
      destroySession(id);
    }
  }

  // The reply only says that the request was taken; the outcome follows as a "bypass_event" to the
  // asking session alone.
  void startBypass(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    std::string level = jsonString(body, "level").value_or("room");
    std::string url;
    if (const Json::Value* rtmp = jsonObject(body, "rtmp"))
      url = jsonString(*rtmp, "url").value_or("");
    sendPluginEvent(r, handle, okData(s, "startbypass"));
    s.bypassUrl = url;
    Json::Value members(Json::objectValue);
    // The status depends just on whether a URL was given: {"rtmp": {"url": ""}} or no "rtmp"
    // object gives "failure".
    members["bypass_event"]["bypassStatus"] = url.empty() ? "failure" : "success";
    members["bypass_event"]["level"] = level;
    sendSessionEvent(s, members);
  }

  void stopBypass(const Request& r, Session& s, uint64_t handle) {
    s.bypassUrl.clear();
    sendPluginEvent(r, handle, okData(s, "stopbypass"));
  }

  void startRelay(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    auto room = jsonString(body, "dest_room_name");
    if (!room || room->empty())
      return sendPluginError(r, handle, codes::kMissingElement, "Missing element (dest_room_name)");
    int64_t destId = jsonInt64(body, "dest_id").value_or(0);
    // The destination's token is held against this server's own token.
    if (!tokenMatches(jsonString(body, "dest_token").value_or(""))) {
      return sendPluginError(r, handle, codes::kUnauthorizedPlugin, "Unauthorized (dest_token)");
    }
    // Room name and id together are the key, so the same room may be a destination several times
    // under different ids.
    s.relays.insert({*room, destId});
    sendPluginEvent(r, handle, okData(s, "start_media_relay"));
  }

  void stopRelay(const Request& r, Session& s, uint64_t handle, const Json::Value& body) {
    if (jsonBool(body, "stopall").value_or(false)) {
      s.relays.clear();
    } else {
      auto room = jsonString(body, "dest_room_name");
      if (!room)
        return sendPluginError(r, handle, codes::kMissingElement,
                               "Missing element (dest_room_name)");
      // The pair must be the one that was started: a relay begun with dest_id 5 is not ended by a
      // request without dest_id, which looks for 0. A pair that is not there is no error.
      s.relays.erase({*room, jsonInt64(body, "dest_id").value_or(0)});
    }
    sendPluginEvent(r, handle, okData(s, "stop_media_relay"));
  }

  // ---- requests and texts on the data channels ------------------------------------------------

  Session* inRoomSessionOf(uint64_t handle) {
    // Null for an unknown handle and for a session that has left its room. Both happen in normal
    // running, because a text posted from the relay's thread may arrive after its sender has gone.
    auto owner = handleOwners.find(handle);
    Session* s = owner == handleOwners.end() ? nullptr : findSession(owner->second);
    return s && s->inRoom ? s : nullptr;
  }

  void dataChannelText(uint64_t handle, const std::string& label, const std::string& text,
                       SteadyTime now) {
    Session* s = inRoomSessionOf(handle);
    if (!s) return;
    // The two kinds of client part here: a default-mode client may send only a quality broadcast,
    // and only on its publisher connection. Of a data-channel client, the signalling channel
    // carries requests and every other label carries texts for other users.
    if (!s->dataChannel) {
      if (handle != s->publisherHandle) return;
      auto broadcast = RTCQualityBroadcast::parseMessage(text);
      if (!broadcast) return logDataChannel(*s, "text dropped", "not a quality broadcast");
      return passQualityBroadcast(*s, handle, *broadcast);
    }
    if (label == qrtc::kClientSignal) return serveSignal(*s, handle, text, now);
    relayClientText(*s, label, text);
  }

  // The grades that a client in default mode broadcast on its publisher connection's data
  // channel reach the others in default mode as a room message from it, which names the sender
  // as relayed data cannot. Grades it claims for another user, or out of range, go nowhere: they
  // would be taken for that user's network. What the others get is the grades written again, so
  // that nothing else of the client's text travels with them.
  void passQualityBroadcast(const Session& s, uint64_t handle,
                            const RTCQualityBroadcast& broadcast) {
    if (handle != s.publisherHandle) return;
    if (!broadcast.isValidFrom(s.userId))
      return logDataChannel(s, "quality broadcast dropped", "not the sender's grades in range");
    // sendToOthers() leaves out data-channel clients, so just the default-mode ones receive it.
    // The 0 marks it as addressed to the whole room.
    sendToOthers(s, recvData(s.userId, 0, broadcast.jsonText(), false));
  }

  // Takes a reason and not the client's text, so the text itself does not get into the log unless
  // the caller puts it there.
  void logDataChannel(const Session& s, const char* what, const std::string& why) {
    platform::log::logf(platform::log::Level::Info, "[roomserver] data-channel %s of user %lld: %s",
                        what, static_cast<long long>(s.userId), why.c_str());
  }

  // Requests come on the connection of the handle they name, as the client sends them: one
  // naming another handle, the session's other one included, is refused stream by stream.
  std::optional<std::string> refusal(const Session& s, uint64_t handle,
                                     const qrtc::SignalRequest& request) {
    if (request.handleId != handle) {
      bool own = request.handleId == s.publisherHandle || request.handleId == s.subscriberHandle;
      return own ? "a request for the other connection's handle" : "a handle of another session";
    }
    // "configure" is in both lists with different meanings: on the publisher handle it switches
    // the sending of streams, on the subscriber handle the receiving of sections.
    static const std::set<std::string> kPublisher = {"configure", "pause_resume"};
    static const std::set<std::string> kSubscriber = {"configure", "update_streams", "unsubscribe"};
    const auto& served = handle == s.publisherHandle ? kPublisher : kSubscriber;
    if (!served.count(request.request)) return "a request that this handle does not serve";
    return std::nullopt;
  }

  void serveSignal(Session& s, uint64_t handle, const std::string& text, SteadyTime now) {
    std::string error;
    auto request = qrtc::readSignalRequest(text, &error);
    // A text that cannot be read gets no response, because there is no request that a response
    // could refer to.
    if (!request) return logDataChannel(s, "request dropped", error);
    std::vector<qrtc::SignalOutcome> outcomes;
    // A refused request is still answered, with every stream it names marked as not done, so the
    // client is not left waiting. It does not count as a sign of life: lastSeen is renewed only
    // for a served one.
    if (auto why = refusal(s, handle, *request)) {
      logDataChannel(s, "request refused", *why);
      for (const auto& stream : request->streams)
        outcomes.push_back({stream.mid, stream.type, stream.action, false});
    } else {
      s.lastSeen = now;
      outcomes = serve(s, handle, *request);
    }
    sendOverChannel(handle, qrtc::kClientSignal, qrtc::signalResponse(*request, outcomes));
  }

  std::vector<qrtc::SignalOutcome> serve(Session& s, uint64_t handle,
                                         const qrtc::SignalRequest& request) {
    std::vector<qrtc::SignalOutcome> outcomes;
    // Each stream is served on its own: one that fails gets false in its outcome and does not undo
    // or stop the others.
    for (const auto& stream : request.streams) {
      bool done = false;
      if (handle == s.publisherHandle) {
        // Both requests end in the same flag. "pause_resume" says it directly, while "configure"
        // says whether the stream is sending: sending false makes the stream paused.
        done = pauseStream(s, stream,
                           request.request == "pause_resume" ? stream.pause : !stream.sending);
      } else if (request.request == "update_streams") {
        done = switchSection(s, stream);
      } else if (SubSection* section = preparedSection(s, stream)) {
        // "unsubscribe" frees a section that carries a stream; "configure" switches receiving.
        done = request.request == "configure" || !section->feeds.empty();
        if (request.request == "configure")
          section->receive = stream.receive;
        else
          section->feeds.clear();
      }
      std::string action = request.request == "update_streams" ? "switch" : "";
      outcomes.push_back({stream.mid, stream.type, action, done});
    }
    return outcomes;
  }

  // The stream stays published and subscribed while paused; wantedRoutes() merely leaves it out.
  // The others are not told at once, but roomUser() reports the state to those who join later.
  bool pauseStream(Session& s, const qrtc::SignalStream& stream, bool pause) {
    for (auto& p : s.published) {
      if (p.mid != stream.mid) continue;
      p.paused = pause;
      return true;
    }
    return false;
  }

  // The mid alone decides when the request gives no type; a type that is given has to agree.
  SubSection* preparedSection(Session& s, const qrtc::SignalStream& stream) {
    for (auto& section : s.sections)
      if (section.mid == stream.mid && (stream.type.empty() || section.type == stream.type))
        return &section;
    return nullptr;
  }

  // The section receives the named publisher's stream from now on, in place of what it had.
  bool switchSection(Session& s, const qrtc::SignalStream& stream) {
    SubSection* section = preparedSection(s, stream);
    if (!section || section->type == "data") return false;
    // User ids are signed here while the request's number is unsigned. Anything above INT64_MAX
    // would turn into a negative id in the cast and might then match another user.
    if (stream.feedId > uint64_t{INT64_MAX}) return false;
    const auto feedId = static_cast<int64_t>(stream.feedId);
    Session* publisher = userInRoom(s.roomId, feedId);
    if (!publisher || !publisher->publishing) return false;
    auto p = std::find_if(publisher->published.begin(), publisher->published.end(),
                          [&](const PublishedStream& x) {
                            return x.mid == stream.feedMid && x.type == section->type;
                          });
    if (p == publisher->published.end()) return false;
    // The section keeps its own SSRC and mid and only the source changes, so the switch needs no
    // new offer. All checks come before this line, so a failed switch leaves the old stream
    // flowing.
    section->feeds = {FeedRef{feedId, p->mid, publisher->display, p->description}};
    section->receive = true;
    return true;
  }

  // User events, stream states and messages that a data-channel client sends to the room or to
  // one user. A receiver in default mode gets the user messages among them as "recvdata".
  void relayClientText(Session& s, const std::string& label, const std::string& text) {
    std::string error;
    // The sender's id, room and name are taken from the session and handed to the reader together
    // with the text. From here on only what the reader returned is passed, not the text as it
    // arrived.
    auto passed = qrtc::readClientText(label, text, {s.userId, s.roomId, s.display}, &error);
    if (!passed) return logDataChannel(s, "text dropped", error);
    auto deliver = [&](Session& to) {
      if (to.dataChannel) {
        auto [handle, channel] = clientTextRoute(to, label);
        return sendOverChannel(handle, channel, passed->text);
      }
      // Default-mode receivers have no form for the other kinds of text, so they get nothing for
      // them.
      if (passed->userMessage)
        sendSessionEvent(to,
                         recvData(s.userId, passed->to.value_or(0), *passed->userMessage, false));
    };
    if (passed->to) {
      Session* target = userInRoom(s.roomId, *passed->to);
      // An unknown receiver and the sender itself are passed over silently, as the sender awaits
      // no reply to such a text.
      if (target && target != &s) deliver(*target);
      return;
    }
    for (Session* other : othersInRoom(s)) deliver(*other);
  }

  // Where a data-channel client takes another client's text: on the subscriber connection's
  // channel of that label where the client opened one, on its signalling channel otherwise;
  // without a subscriber connection, on the publisher connection's channel of that label.
  std::pair<uint64_t, std::string> clientTextRoute(const Session& to, const std::string& label) {
    static const std::set<std::string> kOpenedOnSubscriber = {"QRTC_CLIENT_UNRELIABLE_MESSAGE",
                                                              "QRTC_CLIENT_BROADCAST_EVENT"};
    // Three cases by example: without a subscriber connection the label stays as it is on the
    // publisher handle; "QRTC_CLIENT_BROADCAST_EVENT" keeps its label on the subscriber handle; a
    // label outside the set is moved to the signalling channel of the subscriber handle.
    if (!to.subscriberHandle) return {to.publisherHandle, label};
    if (kOpenedOnSubscriber.count(label)) return {to.subscriberHandle, label};
    return {to.subscriberHandle, qrtc::kClientSignal};
  }

  // ---- the envelope --------------------------------------------------------------------------

  // Finds the request's session among the connection's own; refuses it otherwise.
  Session* ownSession(const Request& r) {
    // Sends the error itself when it returns null, so callers just return. A missing id and an
    // unusable one get different errors: an id of the wrong type or below 1 is treated like an
    // unknown session.
    auto id = jsonInt64(*r.message, "session_id");
    if (r.sessionId.isNull()) {
      sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (session_id)");
      return nullptr;
    }
    Session* s = id && *id > 0 ? findSession(static_cast<uint64_t>(*id)) : nullptr;
    // A session of another connection is answered like one that does not exist, so a client learns
    // nothing about the ids of others.
    if (!s || s->connection != r.connection) {
      sendError(r, codes::kSessionNotFound, "No such session");
      return nullptr;
    }
    return s;
  }

  // The checks run from the envelope inwards: body, request name, handle, membership in a room,
  // the room named, and whether the request fits the handle. The handlers called at the end rely
  // on all of these and repeat none.
  void handleMessageRequest(const Request& r, Session& s, SteadyTime now) {
    s.lastSeen = now;
    const Json::Value* body = jsonObject(*r.message, "body");
    if (!body)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (body)");
    auto request = jsonString(*body, "request");
    if (!request)
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (request)");

    uint64_t handle = 0;
    if (const Json::Value* given = platform::jsonMember(*r.message, "handle_id")) {
      auto h = jsonAsInt64(*given);
      // Refusing 0 and below is needed here: a session without a subscriber has 0 as that handle,
      // and a given 0 would otherwise match it.
      if (!h || *h <= 0 ||
          (static_cast<uint64_t>(*h) != s.publisherHandle &&
           static_cast<uint64_t>(*h) != s.subscriberHandle)) {
        return sendError(r, codes::kHandleNotFound, "No such handle in session");
      }
      handle = static_cast<uint64_t>(*h);
    }
    // The requests left out of this list, such as "kickoutuser" or "disbandroom", may come without
    // a handle. A handle that is given is checked above in any case.
    static const std::set<std::string> kNeedsHandle = {
        "configure",         "unpublish",        "leave",
        "subscribe",         "unsubscribe",      "start",
        "senddata",          "setuserattribute", "getuserattribute",
        "start_media_relay", "stop_media_relay"};
    if (handle == 0 && kNeedsHandle.count(*request)) {
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (handle_id)");
    }
    // Without a handle the reply names the publisher handle as its sender, since every session has
    // one.
    uint64_t sender = handle ? handle : s.publisherHandle;
    bool onSubscriber = handle != 0 && handle == s.subscriberHandle;

    // Handled before the check for a room below, so that a second "leave" is still acknowledged
    // and then told that the user is in no room.
    if (*request == "leave") {
      sendAck(r);
      if (s.inRoom) {
        sendPluginEvent(r, sender, okData(s, "leaving"));
        leaveRoom(s);
      } else {
        sendPluginError(r, sender, codes::kNotInRoom, "Not in a room");
      }
      return;
    }
    if (!s.inRoom) return sendPluginError(r, sender, codes::kNotInRoom, "Not in a room");
    // The room is optional, but if it is named it must be the session's own; a request cannot
    // reach into another room.
    if (const Json::Value* room = platform::jsonMember(*body, "room")) {
      auto id = jsonAsInt64(*room);
      if (!id || static_cast<uint64_t>(*id) != s.roomId) {
        return sendPluginError(r, sender, codes::kNoSuchRoom, "No such room");
      }
    }

    static const std::set<std::string> kSubscriberRequests = {"subscribe", "unsubscribe", "start"};
    static const std::set<std::string> kPublisherRequests = {
        "unpublish",        "senddata",          "setuserattribute",
        "getuserattribute", "start_media_relay", "stop_media_relay"};
    // "configure" is in neither list because it is served on both handles, and neither are the
    // administrative requests, which may come on either.
    if ((kSubscriberRequests.count(*request) && !onSubscriber) ||
        (kPublisherRequests.count(*request) && onSubscriber)) {
      return sendPluginError(r, sender, codes::kInvalidRequest, "Invalid request on this handle");
    }

    if (*request == "configure") {
      return onSubscriber ? configureReceive(r, s, sender, *body) : publish(r, s, sender, *body);
    }
    if (*request == "unpublish") return unpublish(r, s, sender);
    if (*request == "subscribe") return subscribe(r, s, sender, *body);
    if (*request == "unsubscribe") return unsubscribe(r, s, sender, *body);
    if (*request == "start") return start(r, s, sender);
    if (*request == "senddata") return sendData(r, s, sender, *body);
    if (*request == "setuserattribute") return setAttribute(r, s, sender, *body);
    if (*request == "getuserattribute") return getAttribute(r, s, sender, *body);
    if (*request == "forwardconfigure") return forwardConfigure(r, s, sender, *body);
    if (*request == "kickoutuser") return kickOut(r, s, sender, *body);
    if (*request == "disbandroom") return disband(r, s, sender);
    if (*request == "startbypass") return startBypass(r, s, sender, *body);
    if (*request == "stopbypass") return stopBypass(r, s, sender);
    if (*request == "start_media_relay") return startRelay(r, s, sender, *body);
    if (*request == "stop_media_relay") return stopRelay(r, s, sender, *body);
    sendPluginError(r, sender, codes::kInvalidRequest, "Unknown request '" + *request + "'");
  }

  // The way in for a parsed message. Messages of a connection that was never opened or has closed
  // are ignored without a reply. Each refusal returns at once, so one message gets one error at
  // most from here.
  void handle(uint64_t connection, const Json::Value& message, SteadyTime now) {
    if (!connections.count(connection)) return;
    Request r;
    r.connection = connection;
    r.message = &message;
    if (!message.isObject())
      return sendError(r, codes::kInvalidJsonObject, "JSON error: not an object");
    // Comes before session_id is copied into the request, because the error reply would otherwise
    // echo text that cannot be written out. The transaction is echoed only when it is valid
    // itself.
    if (!holdsOnlyUnicode(message)) {
      r.transaction = writableString(message, "transaction").value_or("");
      return sendError(r, codes::kInvalidText, "Invalid text (not valid Unicode)");
    }
    if (const Json::Value* sid = platform::jsonMember(message, "session_id")) r.sessionId = *sid;
    auto transaction = jsonString(message, "transaction");
    if (!transaction || transaction->empty()) {
      return sendError(r, codes::kMissingMandatoryElement,
                       "Missing mandatory element (transaction)");
    }
    r.transaction = *transaction;
    auto kind = jsonString(message, "janus");
    // "janus" decides when both kinds are present; "qrtc" is looked at only without it, and
    // "qrtc_join" is its one request here.
    if (!kind) {
      if (auto qrtcKind = jsonString(message, "qrtc")) {
        if (*qrtcKind == "qrtc_join") return qrtcJoin(r, now);
        return sendError(r, codes::kUnknownRequest, "Unknown request '" + *qrtcKind + "'");
      }
      return sendError(r, codes::kMissingMandatoryElement, "Missing mandatory element (janus)");
    }
    if (*kind == "setup") return handleSetup(r, now);
    // These three need a session of this connection; "setup" above does not, as it creates one.
    if (*kind == "keepalive" || *kind == "destroy" || *kind == "message") {
      Session* s = ownSession(r);
      if (!s) return;
      s->lastSeen = now;
      if (*kind == "keepalive") return sendAck(r);
      if (*kind == "destroy") {
        sendSuccess(r);
        // destroySession() gets the id by value, and neither s nor anything in it may be used
        // after it.
        return destroySession(s->id);
      }
      return handleMessageRequest(r, *s, now);
    }
    sendError(r, codes::kUnknownRequest, "Unknown request '" + *kind + "'");
  }

  void expire(SteadyTime now) {
    // The ids are collected first because destroying a session erases it from the map that the
    // loop walks over.
    std::vector<uint64_t> expired;
    for (const auto& [id, s] : sessions) {
      // A session idle for exactly sessionTimeout stays; only a longer silence ends it.
      if (now - s.lastSeen > options.sessionTimeout) expired.push_back(id);
    }
    for (uint64_t id : expired) {
      Session* s = findSession(id);
      if (!s) continue;
      platform::log::logf(platform::log::Level::Info, "[roomserver] session %llu timed out",
                          static_cast<unsigned long long>(id));
      Json::Value m(Json::objectValue);
      m["janus"] = "timeout";
      m["session_id"] = unum(id);
      // Queued before the session goes. Its connection stays open and can log in again.
      sendTo(s->connection, m);
      destroySession(id);
    }
  }
};

// The state lives behind a pointer and does not move, which the address kept in Impl::self depends
// on.
RoomCore::RoomCore(Options options, SendFunction send)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(send))) {}

RoomCore::~RoomCore() = default;

// Must come before the connection's first message, because messages from unknown connections are
// ignored. The query given here serves every later log-in on the connection.
void RoomCore::connectionOpened(uint64_t connection, std::map<std::string, std::string> query,
                                std::string remoteAddress) {
  Connection& c = impl_->connections[connection];
  c.query = std::move(query);
  c.remoteAddress = std::move(remoteAddress);
}

void RoomCore::connectionClosed(uint64_t connection) {
  auto it = impl_->connections.find(connection);
  if (it == impl_->connections.end()) return;
  // Copied, since the connection is erased before the sessions are destroyed.
  std::vector<uint64_t> owned = it->second.sessions;
  // Nothing more goes to the closed connection, but the others hear that its users left.
  impl_->connections.erase(it);
  for (uint64_t id : owned) impl_->destroySession(id);
  impl_->syncMediaAndSend();
}

// The reply and all notices caused by the message are sent before this returns, after the
// forwardings have been updated.
void RoomCore::handleMessage(uint64_t connection, const Json::Value& message, SteadyTime now) {
  impl_->handle(connection, message, now);
  impl_->syncMediaAndSend();
}

// Needs no message: the request holds only the connection, so the error goes out without
// transaction and session id.
void RoomCore::handleUnparsable(uint64_t connection) {
  Request r;
  r.connection = connection;
  impl_->sendError(r, codes::kInvalidJson, "JSON error: unparsable text");
  impl_->syncMediaAndSend();
}

// The same path that the relay's text handler takes, for callers that are on the core's thread
// already. It sends what it queued by itself.
void RoomCore::handleDataChannelText(uint64_t handle, const std::string& label,
                                     const std::string& text, SteadyTime now) {
  impl_->serveDataChannelText(handle, label, text, now);
}

SteadyTime RoomCore::now() const { return impl_->now(); }

// Nothing in the core runs on a timer, so idle sessions end only when this is called, and the
// caller has to do so regularly.
void RoomCore::expireSessions(SteadyTime now) {
  impl_->expire(now);
  impl_->syncMediaAndSend();
}

std::optional<uint64_t> RoomCore::connectionOfUser(const std::string& roomName,
                                                   int64_t userId) const {
  auto s = sessionOfUser(roomName, userId);
  if (!s) return std::nullopt;
  // at() finds the session, because the id was read from the present state just before.
  return impl_->sessions.at(*s).connection;
}

// Searches by name alone. If several applications have a room of that name, the one with the
// lowest room id in which the user is present decides.
std::optional<uint64_t> RoomCore::sessionOfUser(const std::string& roomName, int64_t userId) const {
  for (const auto& [id, room] : impl_->rooms) {
    if (room.name != roomName) continue;
    if (Session* s = impl_->userInRoom(id, userId)) return s->id;
  }
  return std::nullopt;
}

// The publisher handle first, then the subscriber handle, which is 0 while the user has none.
std::optional<std::pair<uint64_t, uint64_t>> RoomCore::handlesOfUser(const std::string& roomName,
                                                                     int64_t userId) const {
  auto session = sessionOfUser(roomName, userId);
  if (!session) return std::nullopt;
  const Session& s = impl_->sessions.at(*session);
  return std::make_pair(s.publisherHandle, s.subscriberHandle);
}

// Remains true after the sessions of the connection have ended, and becomes false when the
// connection itself is closed.
bool RoomCore::hasLoggedIn(uint64_t connection) const {
  auto it = impl_->connections.find(connection);
  return it != impl_->connections.end() && it->second.loggedIn;
}

size_t RoomCore::sessionCount() const { return impl_->sessions.size(); }

// In joining order within a room. Rooms of the same name under different applications are put one
// after the other into the same list.
std::vector<int64_t> RoomCore::roomUsers(const std::string& roomName) const {
  std::vector<int64_t> users;
  for (const auto& [id, room] : impl_->rooms) {
    if (room.name != roomName) continue;
    for (uint64_t sid : room.sessions) {
      if (const Session* s = impl_->findSession(sid)) users.push_back(s->userId);
    }
  }
  return users;
}

// The routes as they were last applied, so they reflect the state after the latest public call;
// empty without an engine.
std::set<MediaRelay::Route> RoomCore::mediaRoutes() const {
  return impl_->relay ? impl_->relay->routes() : std::set<MediaRelay::Route>();
}

// Counts on the publisher handle, so this is what the user sent and the server passed on. It gives
// 0 for an unknown user and without an engine.
uint64_t RoomCore::forwardedPackets(const std::string& roomName, int64_t userId) const {
  auto session = sessionOfUser(roomName, userId);
  if (!impl_->relay || !session) return 0;
  return impl_->relay->forwardedPackets(impl_->sessions.at(*session).publisherHandle);
}

// The flag picks the connection whose messages are counted: the subscriber's when true, otherwise
// the publisher's.
uint64_t RoomCore::dataMessagesReceived(const std::string& roomName, int64_t userId,
                                        bool subscriber) const {
  auto session = sessionOfUser(roomName, userId);
  if (!impl_->relay || !session) return 0;
  const auto& s = impl_->sessions.at(*session);
  return impl_->relay->dataMessagesReceived(subscriber ? s.subscriberHandle : s.publisherHandle);
}

// Names a message by its most specific part: {"janus": "message", "body": {"request": "publish"}}
// gives "publish", {"janus": "keepalive"} gives "keepalive" and {"qrtc": "qrtc_join"} gives
// "qrtc_join". A plug-in message without a readable request is called "message", and one with
// neither key gives an empty string.
std::string requestKind(const Json::Value& message) {
  auto kind = jsonString(message, "janus");
  if (kind == "message") {
    if (const Json::Value* body = jsonObject(message, "body")) {
      return jsonString(*body, "request").value_or("message");
    }
    return "message";
  }
  if (kind) return *kind;
  return jsonString(message, "qrtc").value_or("");
}

}  // namespace roomserver
