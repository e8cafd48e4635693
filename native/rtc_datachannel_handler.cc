/*
 * Turns typed calls into JSON texts and received texts back into records. A request goes through
 * SendRequest, which files its callback under a transaction id and writes that id into the
 * message; the response comes back through ProcessMessage and Dispatch to HandleSignalResponse,
 * which takes the callback out and runs it. Client events and user messages expect no answer and
 * go straight to SendJson. Each received text gets its own DataChannelReader, consulted before a
 * record is delivered. User, room and handle ids are copied from base_ as a text is built, so
 * SetRoomBaseData must come before the sends that need them.
 */
#include "native/rtc_datachannel_handler.h"

#include <optional>
#include <utility>

#include "native/core_log.h"
#include "platform/dispatch/owner_queue.h"
#include "platform/foundation/json.h"

namespace {

// These strings are the "type" values on the wire, and Dispatch compares them exactly. The client
// types, apart from kClientP2PEvent, are also written by the senders below, so changing one
// affects both directions.
constexpr const char* kClientSignal = "QRTC_CLIENT_SIGNAL";
constexpr const char* kClientMessage = "QRTC_CLIENT_MESSAGE";
constexpr const char* kClientUnreliableMessage = "QRTC_CLIENT_UNRELIABLE_MESSAGE";
constexpr const char* kClientP2PMessage = "QRTC_CLIENT_P2P_MESSAGE";
constexpr const char* kClientBroadcastEvent = "QRTC_CLIENT_BROADCAST_EVENT";
constexpr const char* kClientP2PEvent = "QRTC_CLIENT_P2P_EVENT";
constexpr const char* kServerBroadcastEvent = "QRTC_SERVER_BROADCAST_EVENT";
constexpr const char* kServerP2PEvent = "QRTC_SERVER_P2P_EVENT";

// The cast picks one constructor. Where uint64_t and Json::UInt64 are different integer types,
// passing the value directly could be ambiguous.
Json::Value unsignedValue(uint64_t value) { return Json::Value(static_cast<Json::UInt64>(value)); }

// One object per item; null for no items, as peers have always received it.
template <typename Item, typename ToJson>
Json::Value listOf(const std::vector<Item>& items, ToJson toJson) {
  // A default Json::Value is null and becomes an array at the first append. Starting from
  // Json::arrayValue would send [] where peers now get null.
  Json::Value list;
  for (const Item& item : items) list.append(toJson(item));
  return list;
}

Json::Value envelope(const char* type) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  // The empty object lets callers add fields under "data" straight away.
  message["data"] = Json::Value(Json::objectValue);
  return message;
}

Json::Value requestEnvelope(const char* request) {
  Json::Value message = envelope(kClientSignal);
  message["data"]["request"] = request;
  return message;
}

// Writes the same three keys that publishedStreams reads back, so the two must change together.
Json::Value sendingStream(const ConfiguredPublishStreamInfo& stream) {
  Json::Value item(Json::objectValue);
  item["type"] = StreamTypeToString(stream.streamType);
  item["mid"] = stream.mid;
  item["sending"] = stream.sending;
  return item;
}

}  // namespace

std::string StreamTypeToString(SignalStreamType type) {
  switch (type) {
    case SignalStreamAudio:
      return "audio";
    case SignalStreamVideo:
      return "video";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when an enumerator is added without a name.
  return std::string();
}

// Does not fully mirror StreamTypeToString: an empty or unknown text also gives video, so callers
// that must reject other types have to compare the text first, as the "joined" room event does.
SignalStreamType StreamTypeFromString(const std::string& text) {
  return text == "audio" ? SignalStreamAudio : SignalStreamVideo;
}

// HandleClientBroadcastEvent matches these exact words, "leaved" included, so a changed spelling
// would make receivers ignore the event.
std::string UserEventTypeToString(UserEventType type) {
  switch (type) {
    case UserEventJoined:
      return "joined";
    case UserEventLeaved:
      return "leaved";
    case UserEventPublished:
      return "published";
    case UserEventUnpublished:
      return "unpublished";
  }
  return std::string();
}

// The order matters: owner_ is declared before transactions_, so it takes its copy before the
// parameter is moved away. With the members declared the other way round, owner_ would be left
// empty and the queue checks would dereference null.
rtc_datachannel_handler::rtc_datachannel_handler(std::shared_ptr<platform::DispatchQueue> owner,
                                                 DataChannelTransactions::IdSource drawId)
    : owner_(owner), transactions_(std::move(owner), std::move(drawId)) {}

void rtc_datachannel_handler::SetSendMessageCallback(SendMessageCallback callback) {
  sendMessage_ = std::move(callback);
}
// As with the other event setters, a new callback replaces the earlier one, and an empty one turns
// the event off because Deliver tests the slot.
void rtc_datachannel_handler::SetOnQRTCUpCallback(QRTCUpCallback callback) {
  onQRTCUp_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnPublisherMediaStateCallback(
    PublisherMediaStateCallback callback) {
  onPublisherMediaState_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnSlowLinkCallback(SlowLinkCallback callback) {
  onSlowLink_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnFeedInfoCallback(FeedInfoCallback callback) {
  onFeedInfo_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnPublisherListCallback(PublisherListCallback callback) {
  onPublisherList_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnAudioLevelsCallback(AudioLevelsCallback callback) {
  onAudioLevels_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnRemoteUserPublishStreamCallback(
    RemoteUserPublishStreamCallback callback) {
  onRemoteUserPublishStream_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnUserEventCallback(UserEventCallback callback) {
  onUserEvent_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnUserBroadcastStateCallback(UserBroadcastStateCallback callback) {
  onUserBroadcastState_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnUserCustomMessageCallback(UserCustomMessageCallback callback) {
  onUserCustomMessage_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnRemoteUserLeavedCallback(RemoteUserLeavedCallback callback) {
  onRemoteUserLeaved_ = std::move(callback);
}
void rtc_datachannel_handler::SetOnRemoteUserJoinedCallback(RemoteUserJoinedCallback callback) {
  onRemoteUserJoined_ = std::move(callback);
}

// Affects later texts only; requests already sent keep the ids they were built with.
void rtc_datachannel_handler::SetRoomBaseData(const RoomBaseData& data) {
  platform::checkOnQueue(*owner_);
  base_ = data;
}

// ---- Outgoing texts ----

bool rtc_datachannel_handler::SendJson(DataChannelDirection direction, MessageType type,
                                       const Json::Value& message) {
  // False means that no text could be made, and the send callback has then not run. True does not
  // say that the text was delivered, since the callback returns nothing.
  std::optional<std::string> text = platform::jsonCompact(message);
  if (!text) {
    CoreLog(kCoreLogError, "datachannel message not sent: it holds text that is not UTF-8");
    return false;
  }
  // The newline belongs to the text handed over, so a message of {} goes out as three bytes.
  text->push_back('\n');
  if (sendMessage_) sendMessage_(direction, type, *text);
  return true;
}

void rtc_datachannel_handler::SendRequest(DataChannelDirection direction, Json::Value message,
                                          SignalResponseCallback callback) {
  platform::checkOnQueue(*owner_);
  // A reference into message, so the fields set below end up in the text. The message must already
  // hold a "data" object, which requestEnvelope provides.
  Json::Value& data = message["data"];
  // The direction chooses the handle as well as the peer. Requests spell the key "handle_id",
  // while responses and server events use "handleId".
  data["handle_id"] = unsignedValue(direction == PublisherPeer ? base_.publisherHandleId
                                                               : base_.subscriberHandleId);
  // Registered before sending because the text needs the id, and because the send callback runs
  // synchronously: a response processed inside it already finds its request.
  std::string transaction = transactions_.add(std::move(callback));
  data["transaction"] = transaction;
  // Nothing will answer a text that never left.
  if (!SendJson(direction, ClientSignal, message)) transactions_.take(transaction);
}

void rtc_datachannel_handler::ConfigurePublishStream(
    const std::vector<ConfiguredPublishStreamInfo>& streams, SignalResponseCallback callback) {
  Json::Value message = requestEnvelope("configure");
  message["data"]["streams"] = listOf(streams, sendingStream);
  SendRequest(PublisherPeer, std::move(message), std::move(callback));
}

// Works on the publisher handle like ConfigurePublishStream, but with a separate request name and
// the flag inverted: a stream with sending true goes out as pause false.
void rtc_datachannel_handler::ConfigurePublishState(
    const std::vector<ConfiguredPublishStreamInfo>& streams, SignalResponseCallback callback) {
  Json::Value message = requestEnvelope("pause_resume");
  message["data"]["streams"] = listOf(streams, [](const ConfiguredPublishStreamInfo& stream) {
    Json::Value item(Json::objectValue);
    item["type"] = StreamTypeToString(stream.streamType);
    item["mid"] = stream.mid;
    item["pause"] = !stream.sending;
    item["method"] = stream.method;
    return item;
  });
  SendRequest(PublisherPeer, std::move(message), std::move(callback));
}

// Subscribing and switching build the same "update_streams" request with the action "switch", so
// for equal feeds the two texts differ only in their transaction.
void rtc_datachannel_handler::SubscribeStream(const std::vector<SubscribeFeed>& feeds,
                                              SignalResponseCallback callback) {
  UpdateStreams(feeds, std::move(callback));
}

void rtc_datachannel_handler::SwitchStream(const std::vector<SubscribeFeed>& feeds,
                                           SignalResponseCallback callback) {
  UpdateStreams(feeds, std::move(callback));
}

void rtc_datachannel_handler::UpdateStreams(const std::vector<SubscribeFeed>& feeds,
                                            SignalResponseCallback callback) {
  Json::Value message = requestEnvelope("update_streams");
  // The user's own id sits at the top level beside "data", unlike the other fields of the request.
  message["id"] = unsignedValue(base_.userId);
  message["data"]["feeds"] = listOf(feeds, [](const SubscribeFeed& feed) {
    Json::Value item(Json::objectValue);
    item["id"] = unsignedValue(feed.feedId);
    // The inner lambda may hold feed by reference because listOf runs it at once. The feed id is
    // written at both levels: feed 7 with two streams gives one item with id 7 and two entries
    // that each carry feed_id 7.
    item["streams"] = listOf(feed.streams, [&feed](const SubscribeFeedStream& stream) {
      Json::Value entry(Json::objectValue);
      entry["mid"] = stream.mid;
      entry["action"] = "switch";
      entry["type"] = StreamTypeToString(stream.streamType);
      entry["mindex"] = Json::Value(static_cast<Json::Int64>(stream.midIndex));
      entry["feed_id"] = unsignedValue(feed.feedId);
      entry["feed_mid"] = stream.feedMid;
      return entry;
    });
    return item;
  });
  SendRequest(SubscriberPeer, std::move(message), std::move(callback));
}

void rtc_datachannel_handler::Unsubscribe(const std::vector<ConfiguredStreamInfo>& streams,
                                          SignalResponseCallback callback) {
  Json::Value message = requestEnvelope("unsubscribe");
  message["data"]["streams"] = listOf(streams, [](const ConfiguredStreamInfo& stream) {
    Json::Value item(Json::objectValue);
    item["mid"] = stream.mid;
    item["type"] = StreamTypeToString(stream.streamType);
    return item;
  });
  SendRequest(SubscriberPeer, std::move(message), std::move(callback));
}

void rtc_datachannel_handler::ConfigureSubscribedStream(
    const std::vector<ConfiguredStreamInfo>& streams, SignalResponseCallback callback) {
  // The same request name as ConfigurePublishStream. What sets it apart is the subscriber peer and
  // handle, and "receive" in place of "sending".
  Json::Value message = requestEnvelope("configure");
  message["data"]["streams"] = listOf(streams, [](const ConfiguredStreamInfo& stream) {
    Json::Value item(Json::objectValue);
    item["mid"] = stream.mid;
    item["receive"] = stream.receive;
    item["type"] = StreamTypeToString(stream.streamType);
    return item;
  });
  SendRequest(SubscriberPeer, std::move(message), std::move(callback));
}

void rtc_datachannel_handler::BroadcastEvent(const UserEvent& event) {
  platform::checkOnQueue(*owner_);
  Json::Value message = envelope(kClientBroadcastEvent);
  Json::Value& data = message["data"];
  data["event"] = UserEventTypeToString(event.type);
  // The user id comes from the event and the room from base_. BroadcastUserState takes both from
  // base_ and does not use the id in the state it is given.
  data["userId"] = unsignedValue(event.userId);
  data["nickname"] = event.nickname;
  data["roomId"] = unsignedValue(base_.roomId);
  SendJson(PublisherPeer, ClientBroadcastEvent, message);
}

void rtc_datachannel_handler::BroadcastUserState(const UserState& state) {
  platform::checkOnQueue(*owner_);
  Json::Value message = envelope(kClientBroadcastEvent);
  Json::Value& data = message["data"];
  data["event"] = "userstreamstate";
  data["userId"] = unsignedValue(base_.userId);
  data["nickname"] = state.nickname;
  data["roomId"] = unsignedValue(base_.roomId);
  data["broadcastInfo"] = state.broadcastInfo;
  data["streams"] = listOf(state.streams, sendingStream);
  SendJson(PublisherPeer, ClientBroadcastEvent, message);
}

void rtc_datachannel_handler::SendUserCustomMessage(const UserCustomMessage& message) {
  platform::checkOnQueue(*owner_);
  // The text's type and the channel must always change as a pair, since one tells the receiver how
  // to treat the message and the other is passed to the send callback. The defaults stand for an
  // unreliable broadcast. A message to one user goes out as P2P whatever its reliable flag says,
  // so broadcast false with reliable false still gives kClientP2PMessage.
  const char* type = kClientUnreliableMessage;
  MessageType channel = ClientUnreliableMessage;
  if (!message.broadcast) {
    type = kClientP2PMessage;
    channel = ClientP2PMessage;
  } else if (message.reliable) {
    type = kClientMessage;
    channel = ClientMessage;
  }
  Json::Value text = envelope(type);
  if (!message.broadcast) text["to"] = unsignedValue(message.toUserId);
  // The sender is this client's id from base_; fromUserId in the record is not used. "to" is
  // present only for a message to one user.
  text["from"] = unsignedValue(base_.userId);
  text["data"]["event"] = "usermessage";
  text["data"]["message"] = message.message;
  SendJson(PublisherPeer, channel, text);
}

// ---- Received texts ----

void rtc_datachannel_handler::LogRefusal(const std::string& reason) {
  CoreLog(kCoreLogWarning, "datachannel message refused: %s", reason.c_str());
}

void rtc_datachannel_handler::ProcessMessage(const std::string& text) {
  platform::checkOnQueue(*owner_);
  std::optional<Json::Value> root = platform::jsonParse(text);
  // Valid JSON such as [1] or 5 is refused as well, because the handlers look up fields by name.
  // The log gives only the size, not the content.
  if (!root || !root->isObject()) {
    LogRefusal("not a JSON object (" + std::to_string(text.size()) + " bytes)");
    return;
  }
  // A fresh reader for each text keeps a refusal from carrying over to the next one.
  DataChannelReader in;
  Dispatch(*root, in);
}

// A text whose type matches none of these is dropped without a callback or a log line.
void rtc_datachannel_handler::Dispatch(const Json::Value& root, DataChannelReader& in) {
  std::string type = in.string(root, "type");
  if (type == kClientSignal) {
    HandleSignalResponse(root, in);
  } else if (type == kServerP2PEvent) {
    HandleServerP2PEvent(root, in);
  } else if (type == kServerBroadcastEvent) {
    HandleServerBroadcastEvent(root, in);
  } else if (type == kClientBroadcastEvent) {
    HandleClientBroadcastEvent(root, in);
  } else if (type == kClientP2PEvent) {
    HandleClientP2PEvent(root, in);
  } else if (type == kClientMessage) {
    // The two flags are broadcast and reliable, and they follow from the type alone: true, true
    // here; true, false for the unreliable type; false, true for P2P.
    HandleUserMessage(root, in, true, true);
  } else if (type == kClientUnreliableMessage) {
    HandleUserMessage(root, in, true, false);
  } else if (type == kClientP2PMessage) {
    HandleUserMessage(root, in, false, true);
  }
}

void rtc_datachannel_handler::HandleSignalResponse(const Json::Value& root, DataChannelReader& in) {
  const Json::Value& data = in.object(root, "data");
  std::string transaction = in.string(data, "transaction");
  // Tested before the other fields are read, so a late or repeated response, or one for another
  // client's request, is dropped without a log line.
  if (!transactions_.contains(transaction)) return;
  std::string name = in.string(data, "response");
  SignalResponse response;
  response.handleId = in.unsignedNumber(data, "handleId");
  // Action and type are read only for the responses named here. For others, such as
  // "pause_resume", each stream gets just its mid and success, and the rest keeps the record's
  // defaults.
  bool withAction = name == "update_streams";
  bool withType = name == "configure" || name == "update_streams" || name == "unsubscribe";
  for (const Json::Value& item : in.list(data, "streams")) {
    SignalStreamResponse stream;
    stream.mid = in.string(item, "mid");
    if (withAction) stream.action = in.string(item, "action");
    if (withType) stream.type = in.string(item, "type");
    stream.success = in.truth(item, "success");
    response.streams.push_back(std::move(stream));
  }
  // A refused response leaves its request waiting, as if it had not arrived.
  if (!in.ok()) {
    LogRefusal(in.refusal());
    return;
  }
  // The entry is removed before the callback runs, so a repeated response finds nothing and the
  // callback may itself send a new request. The second test covers a request made with an empty
  // callback.
  std::optional<SignalResponseCallback> callback = transactions_.take(transaction);
  if (callback && *callback) (*callback)(response);
}

// Final step for three message types and for "usermessage" events from clients. Other event names
// return before a record is built. The ids are read from the root and the message from "data",
// matching the layout SendUserCustomMessage writes.
void rtc_datachannel_handler::HandleUserMessage(const Json::Value& root, DataChannelReader& in,
                                                bool broadcast, bool reliable) {
  const Json::Value& data = in.object(root, "data");
  if (in.string(data, "event") != "usermessage") return;
  UserCustomMessage message;
  message.fromUserId = in.unsignedNumber(root, "from");
  message.toUserId = in.unsignedNumber(root, "to");
  message.message = in.string(data, "message");
  // Both flags come from the caller's route, not from fields in the text.
  message.broadcast = broadcast;
  message.reliable = reliable;
  Deliver(in, onUserCustomMessage_, message);
}
