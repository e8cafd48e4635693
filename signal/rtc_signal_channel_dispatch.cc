// The dispatcher: every message the server sends, routed by its kind.
#include <utility>

#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/mid_info.h"
#include "signal/rtc_signal_channel_internal.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_transaction_table.h"

using platform::jsonArray;
using platform::jsonBool;
using platform::jsonInt64;
using platform::jsonMember;
using platform::jsonObject;
using platform::jsonString;
using platform::log::Level;

// Parses one message and passes it on if it is a JSON object. The debug flag is copied under the
// lock so that logging and dispatch run without holding it; the handlers take the lock themselves
// where they need it.
void RtcSignalChannelMS::webSocketDidReceiveMessage(const std::string& text) {
  ownerQueue().check();
  bool debug;
  {
    StateLock lock(*this);
    debug = enableDebugLog_;
  }
  std::optional<Json::Value> parsed = platform::jsonParse(text);
  if (debug && parsed) {
    auto compact = platform::jsonCompact(*parsed);
    platform::log::logf(Level::Info, "1111 Received janus message:%s",
                        signal_internal::forLog(compact ? *compact : text).c_str());
  }
  // An array can parse, yet it has no members to route by, so it is dropped just like text that
  // does not parse.
  if (!parsed || !parsed->isObject()) {
    platform::log::logf(Level::Warning, "Received unexpected janus message: %s",
                        signal_internal::forLog(text).c_str());
    return;
  }
  dispatchMessage(*parsed);
}

// Routes by the "janus" member. A missing or non-text kind becomes an empty string and ends in the
// branch that logs and drops.
void RtcSignalChannelMS::dispatchMessage(const Json::Value& message) {
  std::string kind = jsonString(message, "janus").value_or("");
  // In this mode only four kinds are handled. Even "success" and "ack" are dropped here, so of the
  // replies only errors reach the transaction table, through processError.
  if (pruneSignal()) {
    if (kind == "qrtc_joined") {
      processJoinedV4(kind, message);
    } else if (kind == "timeout") {
      raiseRoomEvent(RtcRoomEventTypeSessionTimeout, nullptr);
    } else if (kind == "hangup") {
      processHangup(message);
    } else if (kind == "error") {
      processError(message);
    } else {
      platform::log::logf(Level::Debug, "Dropped janus message of kind %s",
                          signal_internal::forLog(kind).c_str());
    }
    return;
  }
  if (kind == "setuped") {
    processSetuped(message);
  } else if (kind == "sessionevent") {
    processSessionEvent(message);
  } else if (kind == "event") {
    processEvent(message);
  } else if (kind == "timeout") {
    raiseRoomEvent(RtcRoomEventTypeSessionTimeout, nullptr);
  } else if (kind == "media") {
    // Both members must be present because processMediaEvent reads a missing "receiving" as false
    // and would report that local media had stopped arriving.
    if (jsonMember(message, "type") && jsonMember(message, "receiving")) processMediaEvent(message);
  } else if (kind == "success" || kind == "ack") {
    transDict_->handleReply(message);
  } else if (kind == "error") {
    processError(message);
  } else if (kind == "webrtcup") {
    processWebrtcUp(message);
  } else if (kind == "hangup") {
    processHangup(message);
  } else {
    platform::log::logf(Level::Debug, "Dropped janus message of kind %s",
                        signal_internal::forLog(kind).c_str());
  }
}

namespace {

// An id of a log-in reply: absent, an integer, or something else (refused).
struct ReplyId {
  bool valid = true;
  std::optional<int64_t> value;
};

// A missing key gives valid with no value, 12 gives valid with 12, and "12" or 1.5 gives invalid.
// An integer that does not convert to int64_t is invalid too. Callers can thus tell an absent id
// from a malformed one.
ReplyId readReplyId(const Json::Value& data, const char* key) {
  const Json::Value* member = jsonMember(data, key);
  if (!member) return {};
  if (member->type() != Json::intValue && member->type() != Json::uintValue) return {false, {}};
  std::optional<int64_t> id = platform::jsonAsInt64(*member);
  return {id.has_value(), id};
}

}  // namespace

void RtcSignalChannelMS::processSetuped(const Json::Value& message) {
  const Json::Value* data = jsonObject(message, "data");
  if (!data) return;
  std::string ptype = jsonString(*data, "ptype").value_or("");
  if (ptype == "publisher") {
    processPublisherSetuped(*data);
  } else if (ptype == "subscriber") {
    processSubscriberSetuped(message, *data);
  }
}

// Completes the log-in. Ending the wait comes first, so a repeated reply is turned away before it
// can replace the ids or list the local user a second time.
void RtcSignalChannelMS::processPublisherSetuped(const Json::Value& data) {
  if (!loginReply_.end()) {
    platform::log::write(Level::Warning, "publisher log-in reply ignored: no log-in is waiting");
    return;
  }
  ReplyId room = readReplyId(data, "room");
  ReplyId session = readReplyId(data, "session_id");
  ReplyId handle = readReplyId(data, "handle_id");
  if (!room.valid || !session.valid || !handle.valid) {
    loginFailed("a log-in reply whose ids are not integers");
    return;
  }
  // The ids are stored only once all three are known to be there, so a failed log-in leaves none
  // of them half set.
  if (!room.value || !session.value || !handle.value) {
    loginFailed("a log-in reply without room, session or publisher handle");
    return;
  }
  {
    StateLock lock(*this);
    roomId_ = room.value;
    sessionId_ = session.value;
    handleIdPublisher_ = handle.value;
  }
  forgetLoginTransaction();
  // Needs the ids stored above, since it reads the session and the publisher handle back from the
  // members. It also runs before processPublishers, so the local user is listed before the room's
  // publishers are gone through.
  processLocalJoined();
  platform::log::logf(Level::Info, "sessionId:%s, publisherId:%s",
                      signal_internal::numberText(session.value).c_str(),
                      signal_internal::numberText(handle.value).c_str());
  const Json::Value* publishers = jsonMember(data, "publishers");
  processPublishers(publishers ? *publishers : Json::Value());
}

// The first subscriber handle wins: once one is stored, later replies are ignored. A handle of the
// wrong type is passed to takeSubscriberHandle as absent, and that call decides whether the reply
// is used.
void RtcSignalChannelMS::processSubscriberSetuped(const Json::Value& message,
                                                  const Json::Value& data) {
  ReplyId handle = readReplyId(data, "handle_id");
  {
    StateLock lock(*this);
    if (handleIdSubScriber_) {
      platform::log::write(Level::Warning, "repeated subscriber log-in reply ignored");
      return;
    }
  }
  if (!takeSubscriberHandle(message, handle.value)) return;
  const Json::Value* streams = jsonArray(data, "streams");
  detectAudioOnlyFeeds(streams ? *streams : Json::Value(Json::arrayValue));
  platform::log::logf(Level::Info, "subscriberId:%s",
                      signal_internal::numberText(handle.value).c_str());
  // Without an offer the reply still sets the handle and checks for audio-only feeds, but the
  // delegate is not called. With one, the SSRC mapping is done before the delegate gets the offer.
  if (const Json::Value* jsep = jsonObject(message, "jsep")) {
    mapSsrcToMidFromJsep(*jsep);
    MidInfoList infos =
        MidInfo::infosWithFeedStreamDicts(streams ? *streams : Json::Value(Json::arrayValue));
    if (auto d = delegate()) d->subscriberHandleRemoteJsep(handle.value, *jsep, infos);
  }
}

// Lists the local user and announces the join. onPublisherJoined is posted ahead of the two room
// events, so the owner learns the handle first.
void RtcSignalChannelMS::processLocalJoined() {
  std::shared_ptr<RtcRoomUserInfo> user;
  std::optional<int64_t> sessionId, handle;
  {
    StateLock lock(*this);
    user = std::make_shared<RtcRoomUserInfo>(userId_, nickName_);
    user->remote = false;
    user->remotePushing = true;
    rtcRoomUserList_.append(user);
    sessionId = sessionId_;
    handle = handleIdPublisher_;
  }
  if (handle) {
    int64_t h = *handle;
    postToDelegate([h](RtcSignalChannelDelegate& d) { d.onPublisherJoined(h); });
  }
  // The copy is taken before the attribute is set, so the second event carries a record without
  // the session text, while the listed record, shared with the first event, has it.
  auto copy = std::make_shared<RtcRoomUserInfo>(user->copy());
  user->attribute = "session:" + signal_internal::numberText(sessionId) +
                    ", publisher:" + signal_internal::numberText(handle);
  raiseRoomEvent(RtcRoomEventTypeLocalJoined, user);
  raiseRoomEvent(RtcRoomEventTypeLocalJoinedCopy, copy);
}

// User events are looked for in every session event, even one without "data".
void RtcSignalChannelMS::processSessionEvent(const Json::Value& message) {
  processUserEvents(message);
  const Json::Value* data = jsonObject(message, "data");
  if (!data) return;
  std::string videoroom = jsonString(*data, "videoroom").value_or("");
  if (videoroom == "publisherevent") {
    const Json::Value* publishers = jsonArray(*data, "publishers");
    if (publishers && !publishers->empty()) processPublishers(*publishers);
    // Not an alternative to the branch above: one message may carry both new publishers and a
    // departure, and the new ones are handled first. Only an object counts as a departure here.
    if (jsonObject(*data, "unpublished") || jsonObject(*data, "leaving")) {
      processPublisherDeparture(*data);
    }
  } else if (videoroom == "streamevent") {
    // All three keys are tried in this order, as one message may hold several of them.
    for (const char* key : {"added", "updated", "removed"}) processStreamEvent(key, *data);
  }
}

// Handles replies to requests. A message with a "jsep" object is judged by its type and result
// text and does not reach the transaction table; one without goes there if its data has a
// "videoroom" member.
void RtcSignalChannelMS::processEvent(const Json::Value& message) {
  const Json::Value* plugindata = jsonObject(message, "plugindata");
  const Json::Value* data = plugindata ? jsonObject(*plugindata, "data") : nullptr;
  // Stands in for missing data so that the lookups below simply find nothing. It is a named local
  // because d may refer to it until the end of the method.
  const Json::Value empty(Json::objectValue);
  const Json::Value& d = data ? *data : empty;
  const Json::Value* streams = jsonArray(d, "streams");
  std::optional<std::string> configured = jsonString(d, "configured");
  std::optional<std::string> subscribed = jsonString(d, "subscribed");
  std::optional<std::string> unsubscribed = jsonString(d, "unsubscribed");

  if (const Json::Value* jsep = jsonObject(message, "jsep")) {
    std::string type = jsonString(*jsep, "type").value_or("");
    if (type == "answer" && configured) {
      // The wait ends whatever the result is. A refusal is reported only if the wait was still
      // open, so one that comes after the timeout does not fail the publish again; an "ok" goes to
      // the delegate either way.
      const bool awaited = publishReply_.end();
      if (*configured == "ok") {
        std::optional<int64_t> handle;
        {
          StateLock lock(*this);
          handle = handleIdPublisher_;
        }
        if (auto del = delegate()) del->onPublisherRemoteJsep(handle, *jsep);
      } else if (awaited) {
        publishFailed(std::nullopt, "configured: " + *configured);
      }
    } else if (type == "offer" && subscribed) {
      if (*subscribed == "ok") {
        // The round takes its offer before the delegate hears of it; the unsubscribe branch keeps
        // the same order.
        takeRoundOffer(message, RoundKind::Subscribe);
        processSubscriberOffer(*jsep, streams, false);
      }
    } else if (type == "offer") {
      if (unsubscribed && *unsubscribed == "ok") {
        takeRoundOffer(message, RoundKind::Unsubscribe);
        processSubscriberOffer(*jsep, streams, true);
      }
    }
    return;
  }
  if (jsonMember(d, "videoroom")) transDict_->handleReply(message);
}

// Hands an offer to the delegate on the channel's queue and waits for it to finish, which is why
// the step may capture the local copies by reference.
void RtcSignalChannelMS::processSubscriberOffer(const Json::Value& jsep, const Json::Value* streams,
                                                bool unsubscribed) {
  Json::Value jsepCopy = jsep;
  Json::Value streamsCopy = streams ? *streams : Json::Value(Json::arrayValue);
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    // Only the pointer is read under the lock. The step takes the lock itself, possibly on another
    // thread, so holding it across the sync call could block both for good.
    StateLock lock(*this);
    queue = rtcSignalQueue_;
  }
  auto step = [this, &jsepCopy, &streamsCopy, unsubscribed] {
    std::optional<int64_t> handle;
    // After an unsubscribe, neither the audio-only check nor the SSRC mapping is run.
    if (!unsubscribed) {
      detectAudioOnlyFeeds(streamsCopy);
      mapSsrcToMidFromJsep(jsepCopy);
    }
    {
      StateLock lock(*this);
      handle = handleIdSubScriber_;
    }
    MidInfoList infos = MidInfo::infosWithFeedStreamDicts(streamsCopy);
    auto del = delegate();
    if (!del) return;
    if (unsubscribed) {
      del->unsubscriberHandleRemoteJsep(handle, jsepCopy, infos);
    } else {
      del->subscriberHandleRemoteJsep(handle, jsepCopy, infos);
    }
  };
  if (queue) {
    queue->sync(step);
  } else {
    // With no queue set, the step runs directly on the calling thread.
    step();
  }
}

// The two reasons that end the stay in the room become room events and are not reported through
// onSignalError, even if a code is present. Other errors are reported there only when they have an
// integer code.
void RtcSignalChannelMS::processError(const Json::Value& message) {
  if (const Json::Value* error = jsonObject(message, "error")) {
    std::string reason = jsonString(*error, "reason").value_or("");
    if (reason == "Room is disbanded" || reason == "User is kick out") {
      int64_t userId;
      {
        StateLock lock(*this);
        userId = userId_;
      }
      // A new record with just the local id, not the one in the user list.
      auto user = std::make_shared<RtcRoomUserInfo>(userId, std::nullopt);
      raiseRoomEvent(
          reason == "Room is disbanded" ? RtcRoomEventTypeRoomDisbanded : RtcRoomEventTypeKickedOut,
          user);
    } else if (auto code = jsonInt64(*error, "code")) {
      if (auto del = delegate()) del->onSignalError(*code);
    }
  }
  // Reached for every error, including those already reported above, so that a request waiting for
  // this reply can be settled.
  transDict_->handleReply(message);
}

void RtcSignalChannelMS::processMediaEvent(const Json::Value& message) {
  if (jsonBool(message, "receiving").value_or(false)) {
    raiseRoomEvent(RtcRoomEventTypeMediaReceiving, nullptr);
    return;
  }
  // Reached when "receiving" is false or not a boolean. "audio" gives 1; "video" and anything else
  // give 0.
  int64_t type = jsonString(message, "type").value_or("") == "audio" ? 1 : 0;
  postToDelegate([type](RtcSignalChannelDelegate& d) { d.onSendMediaFailed(type); });
  raiseRoomEvent(RtcRoomEventTypeMediaNotReceiving, nullptr);
}

// Prefers the UDP address over the TCP one. With neither, the delegate still gets the call with an
// empty address, but without a sender nothing is reported.
void RtcSignalChannelMS::processWebrtcUp(const Json::Value& message) {
  std::optional<int64_t> sender = jsonInt64(message, "sender");
  std::string ip =
      jsonString(message, "clientUdpIp").value_or(jsonString(message, "clientTcpIp").value_or(""));
  if (!sender) return;
  int64_t kind;
  {
    StateLock lock(*this);
    // With publisher handle 42, sender 42 gives 0 and sender 43 gives -1. While no publisher
    // handle is known, every sender gives -1.
    kind = (handleIdPublisher_ && *handleIdPublisher_ == *sender) ? 0 : -1;
  }
  postToDelegate([kind, ip](RtcSignalChannelDelegate& d) { d.onQRtcUp(kind, ip); });
}

void RtcSignalChannelMS::processHangup(const Json::Value& message) {
  std::optional<std::string> reason = jsonString(message, "reason");
  platform::log::logf(Level::Info, "Received server hangup, reason:%s",
                      reason ? signal_internal::forLog(*reason).c_str() : "(null)");
  // This reason is logged but raises no event. A hangup without any reason does raise it.
  if (reason && *reason == "DTLS alert") return;
  raiseRoomEvent(RtcRoomEventTypeHangUp, nullptr);
}
