/*
 * Reads and writes the JSON texts that travel over data channels. A signalling request is checked
 * and copied into a SignalRequest by readSignalRequest(), and signalResponse() writes the matching
 * reply from it and the outcomes. Room events are built as bare JSON values and get their
 * envelope, and compression where they are large, in roomEventText(). Texts between clients go
 * through readClientText(), which checks them against their channel and writes them anew with the
 * sender's identity. Written texts end in a line break, and no state is kept between calls.
 */
#include "tools/roomserver/data_channel_side.h"

#include <json/json.h>
#include <zlib.h>

#include <map>
#include <set>

#include "platform/foundation/json.h"
#include "platform/foundation/rtc_base64.h"
#include "platform/foundation/utf8.h"

namespace roomserver::qrtc {
namespace {

// The names are matched exactly. "update_streams" carries its streams grouped under "feeds"; the
// other three carry one flat "streams" list.
const std::set<std::string, std::less<>> kRequests = {"configure", "pause_resume", "update_streams",
                                                      "unsubscribe"};

// Reads the members of one stream; false, with `error` set, when one has the wrong type.
class StreamReader {
 public:
  // The error pointer is borrowed for the reader's lifetime and may be null, in which case
  // failures are reported by the return value alone.
  explicit StreamReader(std::string* error) : error_(error) {}

  bool read(const Json::Value& item, SignalStream& out) {
    if (!item.isObject()) return fail("a stream that is not an object");
    // The chain stops at the first bad member, so the error names that one. An absent member
    // leaves its field untouched, which lets a caller set defaults beforehand.
    return text(item, "mid", out.mid) && text(item, "type", out.type) &&
           text(item, "action", out.action) && text(item, "feed_mid", out.feedMid) &&
           truth(item, "sending", out.sending) && truth(item, "receive", out.receive) &&
           truth(item, "pause", out.pause) && signedNumber(item, "mindex", out.mindex) &&
           unsignedNumber(item, "feed_id", out.feedId);
  }

  // Returns false every time, so that a check can report and fail in one expression.
  bool fail(const std::string& what) {
    if (error_) *error_ = what;
    return false;
  }

 private:
  bool text(const Json::Value& item, const char* key, std::string& out) {
    // Absent and wrongly typed are different cases: the first is accepted, the second refuses the
    // stream. The three readers below follow the same rule.
    if (!item.isMember(key)) return true;
    auto value = platform::jsonString(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not a text");
    out = *value;
    return true;
  }
  bool truth(const Json::Value& item, const char* key, bool& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonBool(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not a truth value");
    out = *value;
    return true;
  }
  bool signedNumber(const Json::Value& item, const char* key, int64_t& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonInt64(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not a number");
    out = *value;
    return true;
  }
  bool unsignedNumber(const Json::Value& item, const char* key, uint64_t& out) {
    if (!item.isMember(key)) return true;
    auto value = platform::jsonUInt64(item, key);
    if (!value) return fail(std::string("\"") + key + "\" is not an unsigned number");
    out = *value;
    return true;
  }

  std::string* error_;
};

// The streams of "update_streams" come grouped by feed; the feed's id stands for each of its
// streams that names none.
bool readFeeds(const Json::Value& data, StreamReader& reader, SignalRequest& out) {
  const Json::Value* feeds = platform::jsonArray(data, "feeds");
  // On a const value, operator[] yields null for an absent key without inserting it. An absent or
  // null list therefore means no streams and succeeds, while any other type is an error.
  if (!feeds) return data["feeds"].isNull() || reader.fail("\"feeds\" is not a list");
  for (const Json::Value& feed : *feeds) {
    if (!feed.isObject()) return reader.fail("a feed that is not an object");
    auto feedId = platform::jsonUInt64(feed, "id");
    if (!feedId) return reader.fail("a feed without an id");
    const Json::Value* streams = platform::jsonArray(feed, "streams");
    if (!streams) {
      if (!feed["streams"].isNull()) return reader.fail("\"streams\" is not a list");
      // A feed may come without streams and then adds nothing, but its id has been required all
      // the same.
      continue;
    }
    for (const Json::Value& item : *streams) {
      // The limit covers all feeds together, so it is tested against the collected list before
      // each stream is added.
      if (out.streams.size() == kMaxSignalStreams) return reader.fail("too many streams");
      SignalStream stream;
      // Set before read(), which overwrites it only when the stream has a "feed_id" of its own.
      stream.feedId = *feedId;
      if (!reader.read(item, stream)) return false;
      out.streams.push_back(std::move(stream));
    }
  }
  return true;
}

bool readStreams(const Json::Value& data, StreamReader& reader, SignalRequest& out) {
  const Json::Value* streams = platform::jsonArray(data, "streams");
  if (!streams) return data["streams"].isNull() || reader.fail("\"streams\" is not a list");
  // A flat list has its size known up front, so one that is too long is refused before any stream
  // is read.
  if (streams->size() > kMaxSignalStreams) return reader.fail("too many streams");
  for (const Json::Value& item : *streams) {
    SignalStream stream;
    if (!reader.read(item, stream)) return false;
    out.streams.push_back(std::move(stream));
  }
  return true;
}

}  // namespace

std::optional<SignalRequest> readSignalRequest(std::string_view text, std::string* error) {
  StreamReader reader(error);
  auto refuse = [&](const std::string& what) -> std::optional<SignalRequest> {
    // Goes through the reader, so both ways of failing write to the same error text and tolerate a
    // null pointer.
    reader.fail(what);
    return std::nullopt;
  };
  // Whatever is read is written back into the response, which must stay valid text.
  if (!platform::isValidUtf8(text)) return refuse("not UTF-8 text");
  auto root = platform::jsonParse(text);
  if (!root || !root->isObject()) return refuse("not a JSON object");
  // An absent type compares unequal to the constant and is refused like a wrong one.
  if (platform::jsonString(*root, "type") != kClientSignal) return refuse("not a signalling text");
  const Json::Value* data = platform::jsonObject(*root, "data");
  if (!data) return refuse("no data");
  SignalRequest request;
  auto name = platform::jsonString(*data, "request");
  if (!name || !kRequests.count(*name)) return refuse("unknown request");
  request.request = *name;
  auto transaction = platform::jsonString(*data, "transaction");
  if (!transaction || transaction->empty()) return refuse("no transaction");
  request.transaction = *transaction;
  auto handle = platform::jsonUInt64(*data, "handle_id");
  if (!handle || *handle == 0) return refuse("no handle");
  request.handleId = *handle;
  bool read = request.request == "update_streams" ? readFeeds(*data, reader, request)
                                                  : readStreams(*data, reader, request);
  // The reader has already recorded the exact reason; refuse() would overwrite it.
  if (!read) return std::nullopt;
  return request;
}

std::string signalResponse(const SignalRequest& request,
                           const std::vector<SignalOutcome>& outcomes) {
  Json::Value message(Json::objectValue);
  message["type"] = kClientSignal;
  // The reference stays valid while data is filled, because adding members to a JSON object does
  // not move the existing ones.
  Json::Value& data = message["data"];
  data["response"] = request.request;
  data["transaction"] = request.transaction;
  // The reply spells this key "handleId", while the request is read with "handle_id".
  data["handleId"] = Json::Value(static_cast<Json::UInt64>(request.handleId));
  Json::Value streams(Json::arrayValue);
  for (const auto& outcome : outcomes) {
    Json::Value item(Json::objectValue);
    item["mid"] = outcome.mid;
    // An outcome without a type leaves the key out, so the client does not receive an empty string
    // as a type.
    if (!outcome.type.empty()) item["type"] = outcome.type;
    if (request.request == "update_streams") item["action"] = outcome.action;
    item["success"] = outcome.success;
    streams.append(item);
  }
  data["streams"] = streams;
  // If the message cannot be written the reply becomes "{}" and a line break, so the caller gets a
  // JSON object even then.
  return platform::jsonCompact(message).value_or("{}") + "\n";
}

namespace {

Json::Value num(int64_t v) { return Json::Value(static_cast<Json::Int64>(v)); }

Json::Value streamsOf(const RoomUser& user, bool withState) {
  // Created as an array, so that a user without streams yields [] and not null.
  Json::Value streams(Json::arrayValue);
  for (const auto& stream : user.streams) {
    Json::Value item(Json::objectValue);
    item["mid"] = stream.mid;
    item["type"] = stream.type;
    if (withState) item["connected"] = stream.connected;
    streams.append(item);
  }
  return streams;
}

std::optional<std::string> textOf(const Json::Value& message) {
  // Absent when the value cannot be written as text, which callers pass on rather than sending a
  // partial message.
  auto text = platform::jsonCompact(message);
  if (!text) return std::nullopt;
  return *text + "\n";
}

std::optional<std::string> deflated(const std::string& text) {
  // compressBound() gives the largest size the result can have, so the buffer suffices for any
  // input. compress2() then replaces `size` by the length it really used, and the string is cut to
  // that.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_SPEED) != Z_OK)
    return std::nullopt;
  out.resize(size);
  return out;
}

// The channels on which clients send to each other, and whether their texts go to one user.
const std::map<std::string, bool, std::less<>> kClientLabels = {
    {"QRTC_CLIENT_MESSAGE", false},         {"QRTC_CLIENT_UNRELIABLE_MESSAGE", false},
    {"QRTC_CLIENT_BROADCAST_EVENT", false}, {"QRTC_CLIENT_P2P_MESSAGE", true},
    {"QRTC_CLIENT_P2P_EVENT", true},
};

}  // namespace

Json::Value publishersEvent(const std::vector<RoomUser>& publishers) {
  Json::Value event(Json::objectValue);
  event["event"] = "publishers";
  Json::Value list(Json::arrayValue);
  for (const auto& user : publishers) {
    Json::Value item(Json::objectValue);
    item["userId"] = num(user.userId);
    // The display name is sent under two keys, "nickName" and "display", with the same value.
    item["nickName"] = user.display;
    item["display"] = user.display;
    item["attribute"] = user.attribute;
    item["streams"] = streamsOf(user, true);
    list.append(item);
  }
  event["publishers"] = list;
  return event;
}

Json::Value joinedEvent(const RoomUser& user) {
  Json::Value event(Json::objectValue);
  event["event"] = "joined";
  event["publisher"] = num(user.userId);
  event["display"] = user.display;
  // Streams are listed here without "connected", unlike in publishersEvent().
  event["streams"] = streamsOf(user, false);
  return event;
}

std::vector<Json::Value> publishedEvents(const RoomUser& user) {
  std::vector<Json::Value> events;
  for (const auto& stream : user.streams) {
    // One event per audio or video stream: a user with audio, video and data streams gives two
    // events, and one with only a data stream gives none.
    if (stream.type != "audio" && stream.type != "video") continue;
    Json::Value event(Json::objectValue);
    event["event"] = "published";
    event["publisher"] = num(user.userId);
    event["display"] = user.display;
    event["mid"] = stream.mid;
    event["type"] = stream.type;
    events.push_back(event);
  }
  return events;
}

Json::Value leavedEvent(int64_t userId) {
  Json::Value event(Json::objectValue);
  event["event"] = "leaved";
  event["publisher"] = num(userId);
  return event;
}

std::optional<std::string> roomEventText(const Json::Value& event, size_t compressAbove) {
  Json::Value message(Json::objectValue);
  message["type"] = kServerBroadcast;
  message["data"] = event;
  auto plain = textOf(message);
  // The size compared is that of the whole line, envelope and line break included. With a limit of
  // 1000, a text of 1000 bytes stays plain and one of 1001 is compressed.
  if (!plain || plain->size() <= compressAbove) return plain;
  // Only the event is compressed; "type" stays readable so that a receiver can tell the message
  // apart before unpacking it.
  auto eventText = platform::jsonCompact(event);
  auto packed = eventText ? deflated(*eventText) : std::nullopt;
  // Compression is optional: if it fails, the plain text is sent although it exceeds the limit.
  if (!packed) return plain;
  message["compressed"] = true;
  // Compressed bytes are not valid JSON text, hence Base64, which makes 400 characters out of 300
  // bytes. "data" changes from an object to a string, and "compressed" tells the receiver so.
  message["data"] = RTCBase64StringEncoder::base64EncodeString(*packed);
  return textOf(message);
}

std::optional<std::string> qrtcUpText(uint64_t handleId, const std::string& clientAddress) {
  Json::Value message(Json::objectValue);
  message["type"] = kServerP2P;
  message["data"]["event"] = "qrtcup";
  message["data"]["handleId"] = Json::Value(static_cast<Json::UInt64>(handleId));
  message["data"]["clientUdpIp"] = clientAddress;
  return textOf(message);
}

std::optional<std::string> feedInfoText(uint64_t handleId, const std::string& mid,
                                        const std::string& type, const std::string& feedMid,
                                        int64_t feedId) {
  Json::Value message(Json::objectValue);
  message["type"] = kServerP2P;
  Json::Value& data = message["data"];
  data["event"] = "feedInfo";
  data["handleId"] = Json::Value(static_cast<Json::UInt64>(handleId));
  // "mid" and "feedMid" are separate values, as are "handleId" and "feedId"; mixing up the
  // arguments would still give a well-formed message.
  data["mid"] = mid;
  data["type"] = type;
  data["feedMid"] = feedMid;
  data["feedId"] = num(feedId);
  return textOf(message);
}

std::optional<ClientText> readClientText(const std::string& label, std::string_view text,
                                         const ClientTextSender& sender, std::string* error) {
  auto refuse = [&](const char* what) -> std::optional<ClientText> {
    if (error) *error = what;
    return std::nullopt;
  };
  auto kind = kClientLabels.find(label);
  if (kind == kClientLabels.end()) return refuse("not a channel between clients");
  if (!platform::isValidUtf8(text)) return refuse("not UTF-8 text");
  auto root = platform::jsonParse(text);
  if (!root || !root->isObject()) return refuse("not a JSON object");
  // A client's text passes on only as what its channel carries: never as the server's events.
  if (platform::jsonString(*root, "type") != label)
    return refuse("a type other than the channel's");
  // On a mutable value, operator[] inserts null for a missing key, which the next check refuses.
  // The reference stays valid while "to" is removed and "from" is added below.
  Json::Value& data = (*root)["data"];
  if (!data.isObject()) return refuse("no data");
  ClientText out;
  out.label = label;
  if (kind->second) {
    auto to = platform::jsonInt64(*root, "to");
    // The receiver has to be a positive id; zero, which userMessageText() takes as the whole room,
    // is refused on a channel to one user.
    if (!to || *to <= 0) return refuse("no receiver");
    out.to = *to;
  } else {
    // A text to the whole room names no receiver; one that claims one would mislead them all.
    root->removeMember("to");
  }
  // Decided by the event name and not by the channel, so a user message is recognised on each of
  // the five channels.
  bool message = platform::jsonString(data, "event") == "usermessage";
  if (message) {
    auto body = platform::jsonString(data, "message");
    if (!body) return refuse("a user message without text");
    out.userMessage = *body;
  }
  if (label == "QRTC_CLIENT_BROADCAST_EVENT") {
    // Assignment replaces whatever the client wrote under these keys, so receivers see the
    // identity given in `sender`.
    data["userId"] = num(sender.userId);
    data["roomId"] = Json::Value(static_cast<Json::UInt64>(sender.roomId));
    data["nickname"] = sender.display;
  }
  // Applies to the three channels with MESSAGE in their label, and to a user message on either
  // event channel. A "from" written by the client is replaced.
  if (message || label.find("MESSAGE") != std::string::npos) (*root)["from"] = num(sender.userId);
  // The text passed on is written from the parsed value, so its spacing may differ from the
  // client's and it contains the changes made above.
  auto written = textOf(*root);
  if (!written) return refuse("cannot be written again");
  out.text = *written;
  return out;
}

std::optional<std::string> userMessageText(int64_t from, int64_t to, const std::string& message) {
  Json::Value root(Json::objectValue);
  // Zero stands for the whole room and leaves "to" out; any other value selects the channel to one
  // user. The result has the shape that readClientText() accepts for a user message.
  root["type"] = to == 0 ? "QRTC_CLIENT_MESSAGE" : "QRTC_CLIENT_P2P_MESSAGE";
  if (to != 0) root["to"] = num(to);
  root["from"] = num(from);
  root["data"]["event"] = "usermessage";
  root["data"]["message"] = message;
  return textOf(root);
}

}  // namespace roomserver::qrtc
