// The receiving half of the protocol: server events for this client, room events (also
// compressed) and the events of the other clients.
#include <optional>
#include <string>
#include <utility>

#include "native/compressed_broadcast.h"
#include "native/core_log.h"
#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/json.h"

namespace {

// Reads the "streams" array of a client event, one record per item and in the order received.
// StreamTypeFromString turns every text but "audio" into video, so an item typed "data" arrives as
// a video stream and is not dropped. No field is checked here; the caller's Deliver asks the
// reader afterwards whether the text was refused.
std::vector<ConfiguredPublishStreamInfo> publishedStreams(const Json::Value& data,
                                                          DataChannelReader& in) {
  std::vector<ConfiguredPublishStreamInfo> streams;
  for (const Json::Value& item : in.list(data, "streams")) {
    ConfiguredPublishStreamInfo stream;
    stream.streamType = StreamTypeFromString(in.string(item, "type"));
    stream.mid = in.string(item, "mid");
    stream.sending = in.truth(item, "sending");
    streams.push_back(std::move(stream));
  }
  return streams;
}

// Covers the fields that "published" and "joined" events share. Both carry the user id under
// "publisher", whereas publisherList finds it under "userId". Streams stay empty for the caller to
// add, because the two events lay them out differently.
PublisherInfo remotePublisher(const Json::Value& event, DataChannelReader& in) {
  PublisherInfo publisher;
  publisher.userId = in.unsignedNumber(event, "publisher");
  publisher.display = in.string(event, "display");
  return publisher;
}

std::vector<PublisherInfo> publisherList(const Json::Value& event, DataChannelReader& in) {
  std::vector<PublisherInfo> publishers;
  for (const Json::Value& item : in.list(event, "publishers")) {
    PublisherInfo publisher;
    publisher.userId = in.unsignedNumber(item, "userId");
    publisher.nickName = in.string(item, "nickName");
    publisher.attribute = in.string(item, "attribute");
    publisher.display = in.string(item, "display");
    for (const Json::Value& entry : in.list(item, "streams")) {
      // The record is filled by position as type, mid, connected, so reordering its members would
      // change the meaning here and in the other two places that push streams. Only this list
      // reads "connected" from the text; the other two pass false.
      publisher.streams.push_back(
          {in.string(entry, "type"), in.string(entry, "mid"), in.truth(entry, "connected")});
    }
    publishers.push_back(std::move(publisher));
  }
  return publishers;
}

// Entries keep their order of arrival: "order" is copied into the record and not used for sorting.
std::vector<AudioLevel> audioLevels(const Json::Value& event, DataChannelReader& in) {
  std::vector<AudioLevel> levels;
  for (const Json::Value& item : in.list(event, "list")) {
    levels.push_back({in.unsignedNumber(item, "id"), in.int32Number(item, "level"),
                      in.int32Number(item, "order")});
  }
  return levels;
}

}  // namespace

// An event name other than the four below ends without a callback or a log line. The handle id is
// read before the name is examined because all four records carry it.
void rtc_datachannel_handler::HandleServerP2PEvent(const Json::Value& root, DataChannelReader& in) {
  const Json::Value& data = in.object(root, "data");
  std::string event = in.string(data, "event");
  uint64_t handleId = in.unsignedNumber(data, "handleId");
  if (event == "qrtcup") {
    // The record is built as an argument, so its fields are read before Deliver's body runs and
    // in.ok() already reflects them. The same holds wherever a record is built inside a Deliver
    // call.
    Deliver(in, onQRTCUp_, QRTCUpInfo{handleId, in.string(data, "clientUdpIp")});
  } else if (event == "media") {
    MediaStateInfo state;
    state.mid = in.string(data, "mid");
    state.handleId = handleId;
    state.type = in.string(data, "type");
    // "receiving" takes precedence: with receiving false and sending true, active becomes false.
    // With neither key, active keeps the record's default.
    if (in.has(data, "receiving")) {
      state.active = in.truth(data, "receiving");
    } else if (in.has(data, "sending")) {
      state.active = in.truth(data, "sending");
    }
    Deliver(in, onPublisherMediaState_, state);
  } else if (event == "slowlink") {
    SlowLinkInfo link;
    link.handleId = handleId;
    link.uplink = in.truth(data, "uplink");
    link.mid = in.string(data, "mid");
    link.type = in.string(data, "type");
    link.nacks = in.int32Number(data, "nacks");
    Deliver(in, onSlowLink_, link);
  } else if (event == "feedInfo") {
    FeedInfo feed;
    feed.handleId = handleId;
    feed.mid = in.string(data, "mid");
    feed.type = in.string(data, "type");
    feed.feedId = in.unsignedNumber(data, "feedId");
    feed.feedMid = in.string(data, "feedMid");
    Deliver(in, onFeedInfo_, feed);
  }
}

// Plain events carry an object in "data"; compressed ones carry a string there that holds the
// whole event. Both routes end in HandleServerBroadcastData, so an event is interpreted the same
// way however it came.
void rtc_datachannel_handler::HandleServerBroadcastEvent(const Json::Value& root,
                                                         DataChannelReader& in) {
  if (!in.truth(root, "compressed")) {
    HandleServerBroadcastData(in.object(root, "data"), in);
    return;
  }
  // Read past the reader on purpose of the fallback: a value that gives no string becomes an empty
  // one here and does not mark the text as refused.
  std::string base64 = platform::jsonString(root, "data").value_or(std::string());
  std::shared_ptr<platform::Clock> clock = platform::Clock::current();
  int64_t start = clock->wallMillis();
  std::string inflated;
  DecodeCompressedData(base64, inflated);
  int64_t end = clock->wallMillis();
  // Wall time can be set back between the two readings, so a negative difference is logged as 0.
  // With start 1000 and end 990, the bare cast of -10 would print 4294967286. The line comes
  // before the checks, so a failed decode is logged too, with an inflated size of 0.
  CoreLog(kCoreLogDetail, "ravo deflate message(%d -> %d) cost:%ums",
          static_cast<int>(base64.size()), static_cast<int>(inflated.size()),
          static_cast<unsigned>(end > start ? end - start : 0));
  if (inflated.empty()) {
    CoreLog(kCoreLogError, "uncompress error");
    return;
  }
  std::optional<Json::Value> event = platform::jsonParse(inflated);
  if (!event) {
    CoreLog(kCoreLogError, "uncompress parse error");
    return;
  }
  // The inflated text is the event itself, with no envelope around it, so its root takes the place
  // that "data" has in a plain text. The reader is the one used for the outer text.
  HandleServerBroadcastData(*event, in);
}

void rtc_datachannel_handler::HandleServerBroadcastData(const Json::Value& event,
                                                        DataChannelReader& in) {
  std::string name = in.string(event, "event");
  if (name == "publishers") {
    Deliver(in, onPublisherList_, publisherList(event, in));
  } else if (name == "published") {
    PublisherInfo publisher = remotePublisher(event, in);
    // A "published" event describes a single stream in its own top-level fields, so exactly one
    // stream is added.
    publisher.streams.push_back({in.string(event, "type"), in.string(event, "mid"), false});
    Deliver(in, onRemoteUserPublishStream_, publisher);
  } else if (name == "leaved") {
    Deliver(in, onRemoteUserLeaved_, in.unsignedNumber(event, "publisher"));
  } else if (name == "joined") {
    PublisherInfo publisher = remotePublisher(event, in);
    for (const Json::Value& entry : in.list(event, "streams")) {
      std::string type = in.string(entry, "type");
      // Other stream types are skipped before their mid is read. A user whose streams are all
      // skipped is still reported as joined, with an empty list.
      if (type != "audio" && type != "video") continue;
      publisher.streams.push_back({type, in.string(entry, "mid"), false});
    }
    Deliver(in, onRemoteUserJoined_, publisher);
  } else if (name == "talking") {
    Deliver(in, onAudioLevels_, audioLevels(event, in));
  }
}

void rtc_datachannel_handler::HandleClientBroadcastEvent(const Json::Value& root,
                                                         DataChannelReader& in) {
  const Json::Value& data = in.object(root, "data");
  std::string event = in.string(data, "event");
  uint64_t userId = in.unsignedNumber(data, "userId");
  std::string nickname = in.string(data, "nickname");
  // Captures by reference, which holds because the lambda is only called before this method
  // returns. It gives the four simple events the same sender id and nickname.
  auto userEvent = [&](UserEventType type, std::vector<ConfiguredPublishStreamInfo> streams) {
    Deliver(in, onUserEvent_, UserEvent{type, userId, nickname, std::move(streams)});
  };
  if (event == "joined") {
    userEvent(UserEventJoined, {});
  } else if (event == "leaved") {
    userEvent(UserEventLeaved, {});
  } else if (event == "published") {
    userEvent(UserEventPublished, publishedStreams(data, in));
  } else if (event == "unpublished") {
    userEvent(UserEventUnpublished, {});
  } else if (event == "userstreamstate") {
    UserState state;
    state.userId = userId;
    state.nickname = nickname;
    state.attribute = in.string(data, "attribute");
    state.broadcastInfo = in.string(data, "broadcastInfo");
    state.streams = publishedStreams(data, in);
    Deliver(in, onUserBroadcastState_, state);
  } else if (event == "usermessage") {
    // The root is passed on, not data, because HandleUserMessage takes the sender and receiver ids
    // from the top level of the text.
    HandleUserMessage(root, in, true, true);
  }
}

// Only a "usermessage" event has an effect here; HandleUserMessage returns without a callback for
// other names.
void rtc_datachannel_handler::HandleClientP2PEvent(const Json::Value& root, DataChannelReader& in) {
  HandleUserMessage(root, in, false, true);
}
