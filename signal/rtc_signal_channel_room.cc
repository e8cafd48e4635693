// Room users, room events, user messages and attributes, administration, bypass streaming and
// media relay.
#include <utility>

#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/mid_info.h"
#include "signal/rtc_janus_transaction.h"
#include "signal/rtc_signal_channel_internal.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_subscribing_stream_info_ms.h"
#include "signal/rtc_transaction_table.h"

using platform::jsonArray;
using platform::jsonBool;
using platform::jsonInt64;
using platform::jsonObject;
using platform::jsonString;
using platform::log::Level;
using signal_internal::number;
using signal_internal::numberText;
using signal_internal::text;

namespace {

// Goes out as mixTemplate in a startbypass request when the caller passes an empty template, so
// that field always names a layout.
constexpr const char* kDefaultMixTemplate = "side_by_side_primary_360p_4_3";

// Makes a record that stands alone: it is not entered in rtcRoomUserList_, and a caller that wants
// it listed appends it itself. Events about someone who is leaving or unknown carry such a record,
// so they do not depend on the room list.
std::shared_ptr<RtcRoomUserInfo> userRecord(std::optional<int64_t> id,
                                            std::optional<std::string> name = std::nullopt) {
  return std::make_shared<RtcRoomUserInfo>(id, std::move(name));
}

}  // namespace

void RtcSignalChannelMS::raiseRoomEvent(int64_t type, std::shared_ptr<RtcRoomUserInfo> user) {
  // Callers may pass a type they worked out from a message; None means there is nothing to tell
  // the delegate.
  if (type == RtcRoomEventTypeNone) return;
  deliverRoomEvent(std::make_shared<RtcRoomEvents>(type, std::move(user)));
}

// The event is posted to the main queue instead of being delivered on the spot, so this may be
// called while the state lock is held, as processPublisherDeparture does.
void RtcSignalChannelMS::deliverRoomEvent(std::shared_ptr<RtcRoomEvents> event) {
  postToDelegate([event](RtcSignalChannelDelegate& d) { d.onRoomEvents(event); });
}

// An absent id and an unknown id both give null. The lock is re-entrant, so methods that already
// hold it can call this and go on to change the record under the same hold.
std::shared_ptr<RtcRoomUserInfo> RtcSignalChannelMS::getUserWithID(std::optional<int64_t> userId) {
  if (!userId) return nullptr;
  StateLock lock(*this);
  return rtcRoomUserList_.find(*userId);
}

std::shared_ptr<RtcRoomUserInfo> RtcSignalChannelMS::getUserInfoByUserId(int64_t userId) {
  return getUserWithID(userId);
}

void RtcSignalChannelMS::removeUserInfo(const std::shared_ptr<RtcRoomUserInfo>& userInfo) {
  if (!userInfo) return;
  StateLock lock(*this);
  // Taken before the removal so that the log line shows whether it had an effect, for example
  // "count:3 -> 2".
  size_t before = rtcRoomUserList_.size();
  rtcRoomUserList_.remove(userInfo);
  platform::log::logf(Level::Info, "[ravo] removeUserInfo userId:%s, count:%d -> %d",
                      numberText(number(userInfo->userID)).c_str(), int(before),
                      int(rtcRoomUserList_.size()));
}

std::shared_ptr<RtcRoomUserInfo> RtcSignalChannelMS::setUserStreamState(
    bool state, std::optional<int64_t> userId) {
  // An absent type selects the branch that sets all three flags at once.
  return setUserStreamState(state, userId, std::nullopt);
}

// Changes one kind of stream, or all when the type is absent or empty, and returns the changed
// record, or null for an unknown user. Any other type string changes nothing but still returns the
// record.
std::shared_ptr<RtcRoomUserInfo> RtcSignalChannelMS::setUserStreamState(
    bool state, std::optional<int64_t> userId, const std::optional<std::string>& streamType) {
  StateLock lock(*this);
  auto user = getUserWithID(userId);
  if (!user) return nullptr;
  const std::string type = streamType.value_or("");
  if (type.empty()) {
    user->streaming = user->video = user->audio = state;
  } else if (type == "audio") {
    user->audio = state;
    // The streaming flag is kept as "audio or video". With both on, switching audio off leaves it
    // true because video still runs; switching video off as well then makes it false.
    user->streaming = user->video || user->audio;
  } else if (type == "video") {
    user->video = state;
    user->streaming = user->video || user->audio;
  }
  return user;
}

RtcRoomUserList RtcSignalChannelMS::rtcRoomUserList() {
  StateLock lock(*this);
  return rtcRoomUserList_.list();
}

void RtcSignalChannelMS::setRtcRoomUserList(RtcRoomUserList list) {
  StateLock lock(*this);
  rtcRoomUserList_.assign(list);
}

// Appends without looking for an existing entry with the same id, so a caller that must not list a
// user twice checks first under the lock, as addRoomUserInfo does. The record is filled in before
// the lock is taken because no other thread can reach it until it is appended.
std::shared_ptr<RtcRoomUserInfo> RtcSignalChannelMS::allocRoomUserInfo(
    std::optional<int64_t> userId, const std::string& userName, bool isRemote, bool isStreaming) {
  auto user = userRecord(userId, userName);
  user->attribute = "";
  user->remote = isRemote;
  user->streaming = user->video = user->audio = isStreaming;
  // A local user counts as pushing from the start; a remote one only when already streaming. So
  // remote with isStreaming false gives false, and the other three combinations give true.
  user->remotePushing = !isRemote || isStreaming;
  StateLock lock(*this);
  rtcRoomUserList_.append(user);
  platform::log::logf(Level::Info, "[ravo] allocRoomUserInfo userId:%s, streaming:%s, count:%d",
                      numberText(userId).c_str(), isStreaming ? "yes" : "no",
                      int(rtcRoomUserList_.size()));
  return user;
}

// Returns true when the user was new and false when already listed. For a listed user the name is
// not updated, and isStreaming can only switch flags on: false leaves the record as it is.
bool RtcSignalChannelMS::addRoomUserInfo(int64_t userId, const std::string& userName, bool isRemote,
                                         int32_t streamType, bool isStreaming) {
  std::shared_ptr<RtcRoomUserInfo> user;
  {
    // Lookup and insertion share one hold of the lock; with two separate holds, two threads could
    // both miss the user and add the id twice.
    StateLock lock(*this);
    user = getUserWithID(userId);
    if (!user) allocRoomUserInfo(userId, userName, isRemote, isStreaming);
  }
  // The record made by allocRoomUserInfo is deliberately not kept in `user`, so null here means
  // "just added", not "failed".
  if (!user) {
    if (isRemote) {
      // This delegate call is made directly on the caller's thread, which is why it stands outside
      // the locked block above.
      if (auto del = delegate()) {
        del->onRemotePublishStateChange(0, userId, isStreaming);
        del->onRemotePublishStateChange(1, userId, isStreaming);
      }
    }
    return true;
  }
  if (isStreaming) onRemoteUserStreaming(user, streamType);
  return false;
}

void RtcSignalChannelMS::onRemoteUserStreaming(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                                               int32_t streamType) {
  if (!userInfo) return;
  StateLock lock(*this);
  userInfo->streaming = true;
  // Type 0 switches on audio, 1 video and 2 both; other values touch neither, yet the user is
  // still marked as streaming and pushing. Flags are only raised, so type 0 for a user whose video
  // is already on leaves video on.
  if (streamType == 0 || streamType == 2) userInfo->audio = true;
  if (streamType == 1 || streamType == 2) userInfo->video = true;
  userInfo->remotePushing = true;
  platform::log::logf(Level::Info, "[ravo] onRemoteUserStreaming userId:%s, type:%d",
                      numberText(number(userInfo->userID)).c_str(), int(streamType));
}

// Raises the join before the publishing event, so the delegate knows the user before hearing about
// the streams. An id that is not in the room list raises nothing.
void RtcSignalChannelMS::triggerUserJoined(int64_t userId) {
  auto user = getUserWithID(userId);
  if (!user) return;
  raiseRoomEvent(RtcRoomEventTypeUserJoined, user);
  raiseRoomEvent(RtcRoomEventTypeRemotePublishing, user);
}

// Works on the record it is given without looking it up in the room list; with allEvents false
// only the join is reported.
void RtcSignalChannelMS::triggerUserJoinedEvents(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                                                 bool allEvents) {
  raiseRoomEvent(RtcRoomEventTypeUserJoined, userInfo);
  if (allEvents) raiseRoomEvent(RtcRoomEventTypeRemotePublishing, userInfo);
}

// A listed user is returned unchanged and `display` is then ignored. Finding and appending happen
// under one hold of the lock, which keeps the id from being listed twice. A new record is not
// marked as remote here; the callers do that.
std::shared_ptr<RtcRoomUserInfo> RtcSignalChannelMS::findOrAddRemoteUser(
    int64_t userId, const std::optional<std::string>& display) {
  StateLock lock(*this);
  if (auto user = getUserWithID(userId)) return user;
  auto user = userRecord(userId, display);
  rtcRoomUserList_.append(user);
  return user;
}

// Each section is looked for independently, so one message may carry several of them, and they are
// handled in the order written here. A malformed entry in the user list is skipped without giving
// up the rest.
void RtcSignalChannelMS::processUserEvents(const Json::Value& message) {
  if (const Json::Value* userevent = jsonObject(message, "userevent")) {
    if (const Json::Value* users = jsonArray(*userevent, "users")) {
      for (const Json::Value& entry : *users) {
        if (!entry.isObject()) continue;
        std::optional<int64_t> id = jsonInt64(entry, "id");
        if (!id) continue;
        std::optional<std::string> attribute = jsonString(entry, "attribute");
        if (attribute) {
          // The id and text are copied because the posted call runs later, when the parsed message
          // may be gone. It is posted ahead of the join event below, so the delegate gets the
          // attribute first.
          int64_t uid = *id;
          std::string attr = *attribute;
          postToDelegate([uid, attr](RtcSignalChannelDelegate& d) {
            d.onReceivedMessageAttribute(uid, attr);
          });
        }
        auto user = findOrAddRemoteUser(*id, jsonString(entry, "display"));
        {
          StateLock lock(*this);
          // The list entry replaces the stored attribute even when it has none, which clears an
          // earlier value. The "joined" case below leaves the attribute alone.
          user->attribute = attribute;
          // Being in the room does not mean publishing, so the flag is reset here, also for a user
          // who was already listed.
          user->remotePushing = false;
          user->remote = true;
        }
        raiseRoomEvent(RtcRoomEventTypeUserJoined, user);
      }
    }
    if (std::optional<int64_t> joined = jsonInt64(*userevent, "joined")) {
      auto user = findOrAddRemoteUser(*joined, jsonString(*userevent, "display"));
      {
        StateLock lock(*this);
        user->remotePushing = false;
        user->remote = true;
      }
      raiseRoomEvent(RtcRoomEventTypeUserJoined, user);
    }
    if (std::optional<int64_t> leaving = jsonInt64(*userevent, "leaving")) {
      // The event gets its own record built from the message, so a departure is reported even for
      // a user who was never listed; the listed record, if there is one, is removed afterwards.
      auto record = userRecord(*leaving, jsonString(*userevent, "display"));
      record->attribute = jsonString(*userevent, "attribute");
      raiseRoomEvent(RtcRoomEventTypeUserLeft, record);
      if (auto listed = getUserWithID(*leaving)) removeUserInfo(listed);
    }
  }
  if (const Json::Value* kickout = jsonObject(message, "userkickout")) {
    if (std::optional<int64_t> id = jsonInt64(*kickout, "id"))
      raiseRoomEvent(RtcRoomEventTypeKickedOut, userRecord(*id));
  }
  if (const Json::Value* forward = jsonObject(message, "forwardconfigure")) {
    std::optional<int64_t> id = jsonInt64(*forward, "id");
    // With "self" set the event concerns this client, and its own id replaces whatever "id" held.
    // The lock covers the read of userId_.
    if (jsonBool(*forward, "self").value_or(false)) {
      StateLock lock(*this);
      id = userId_;
    }
    // Full needs both flags present and true: audio true with video missing counts as false for
    // video and gives the partial event.
    bool both =
        jsonBool(*forward, "audio").value_or(false) && jsonBool(*forward, "video").value_or(false);
    raiseRoomEvent(both ? RtcRoomEventTypeForwardFull : RtcRoomEventTypeForwardPartial,
                   userRecord(id));
  }
  if (const Json::Value* bypass = jsonObject(message, "bypass_event")) {
    std::string status = jsonString(*bypass, "bypassStatus").value_or("");
    int64_t type = status == "success"   ? RtcRoomEventTypeBypassSucceeded
                   : status == "failure" ? RtcRoomEventTypeBypassFailed
                   : status == "break"   ? RtcRoomEventTypeBypassBroken
                                         : RtcRoomEventTypeNone;
    if (type == RtcRoomEventTypeNone) {
      platform::log::write(Level::Warning, "bypass_event event error");
    } else {
      // Built by hand instead of through raiseRoomEvent because the level has to be set on the
      // event before it is posted.
      auto event = std::make_shared<RtcRoomEvents>(type, nullptr);
      event->setByPassEventLevel(jsonString(*bypass, "level").value_or(""));
      deliverRoomEvent(event);
    }
  }
  if (const Json::Value* recvdata = jsonObject(message, "recvdata")) processReceivedData(*recvdata);
}

// Splits peer data by its "internal" flag. Internal data is a user's new attribute, the form in
// which setAttribute announces its own; the rest goes to the delegate as an ordinary message.
// Internal data without a sender is dropped, while an ordinary message is delivered even then,
// with no user id.
void RtcSignalChannelMS::processReceivedData(const Json::Value& data) {
  std::optional<int64_t> from = jsonInt64(data, "from");
  std::optional<std::string> payload = jsonString(data, "data");
  if (jsonBool(data, "internal").value_or(false)) {
    if (!from) return;
    {
      StateLock lock(*this);
      // A sender who is not listed has nothing to update, but the delegate is still told of the
      // attribute.
      if (auto user = getUserWithID(from)) user->attribute = payload;
    }
    int64_t uid = *from;
    postToDelegate([uid, payload](RtcSignalChannelDelegate& d) {
      d.onReceivedMessageAttribute(uid, payload);
    });
    return;
  }
  auto info = std::make_shared<RtcMessageInfo>();
  info->userId = from;
  info->message = payload;
  postToDelegate(
      [info](RtcSignalChannelDelegate& d) { d.onReceivedMessageFromSignalChannel(info); });
}

// Handles a publisher that stopped publishing or left. Both end its subscription; leaving also
// takes the user and the stream info out of the lists and clears what is queued for it, while
// unpublishing keeps the user in the room.
void RtcSignalChannelMS::processPublisherDeparture(const Json::Value& data) {
  const Json::Value* unpublished = jsonObject(data, "unpublished");
  const Json::Value* leaving = jsonObject(data, "leaving");
  std::optional<int64_t> id = unpublished ? jsonInt64(*unpublished, "id")
                                          : (leaving ? jsonInt64(*leaving, "id") : std::nullopt);
  if (!id) return;
  // Held to the end, so the lists change as one step for other threads. Delegate calls below
  // therefore go through callDelegate, which delays them until the lock is let go.
  StateLock lock(*this);
  auto info = streamInfoForUserId(id);
  std::vector<std::string> mids;
  if (info) {
    info->isSubScribedBegin = false;
    if (info->midInfoList) {
      for (const auto& mid : *info->midInfoList) {
        if (mid) mids.push_back(text(mid->feedMid));
      }
    }
  }
  // Copied now because the delayed delegate call runs after the lock is released, when the member
  // may already have changed.
  std::optional<int64_t> subscriberHandle = handleIdSubScriber_;
  // Only the list entry goes; the local `info` keeps the stream info alive for the steps below.
  if (leaving) std::erase(remoteUserInfoList_, info);
  auto user = getUserWithID(id);
  if (leaving && user) {
    removeUserInfo(user);
    // Reported with a fresh record holding just the id, since the listed one has been removed.
    raiseRoomEvent(RtcRoomEventTypeRemotePublisherLeft, userRecord(id));
    if (info) {
      unsubscribeFeed(*id, mids);
      int64_t uid = *id;
      callDelegate([subscriberHandle, uid](RtcSignalChannelDelegate& d) {
        d.onLeaving(subscriberHandle, uid);
      });
    }
    // Whatever mids were queued for the departed publisher, none of them may go out later.
    std::erase_if(pendingSubscriberList_, [&](const RtcFeedEntry& e) { return e.id == *id; });
    std::erase(refFeedListCur_, *id);
    std::erase(refFeedListNext_, *id);
    return;
  }
  // The user stays listed and can publish again later, so only the pushing mark is taken back.
  if (unpublished && user) user->remotePushing = false;
  raiseRoomEvent(RtcRoomEventTypeRemoteUnpublished, userRecord(id));
  if (info) {
    unsubscribeFeed(*id, mids);
    int64_t uid = *id;
    callDelegate([subscriberHandle, uid](RtcSignalChannelDelegate& d) {
      d.onLeaving(subscriberHandle, uid);
    });
  }
}

int32_t RtcSignalChannelMS::sendData(const std::string& data, bool internal) {
  // The recipient 0 is a present id, so it passes the check for an absent one in
  // sendDataWithUserId and goes out as "to": 0.
  return sendDataWithUserId(data, 0, internal);
}

// Returns 0 when the request was handed to the send path, which does not say that it was
// delivered, and -1 when the publisher handle, the room or the recipient is missing or sending
// failed.
int32_t RtcSignalChannelMS::sendDataWithUserId(const std::string& data,
                                               std::optional<int64_t> userId, bool internal) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    // The lock covers only the reading of ids into the request; sending happens after the block.
    StateLock lock(*this);
    if (!handleIdPublisher_ || !roomId_ || !userId) return -1;
    body["room"] = Json::Int64(*roomId_);
    body["id"] = Json::Int64(userId_);
    body["to"] = Json::Int64(*userId);
    body["data"] = data;
    body["internal"] = internal;
    info["handle_id"] = Json::Int64(*handleIdPublisher_);
  }
  return sendPrunableTransaction(RtcJanusTransaction::initWithMessage("senddata"), body, info) ? 0
                                                                                               : -1;
}

void RtcSignalChannelMS::setAttribute(const std::string& attribute) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    if (!handleIdPublisher_ || !roomId_) return;
    // Kept before the server has answered, so getAttribute for the own id returns the new value at
    // once. Without a publisher handle and a room the method has already returned and nothing is
    // kept.
    attribute_ = attribute;
    body["room"] = Json::Int64(*roomId_);
    body["id"] = Json::Int64(userId_);
    body["userattribute"] = attribute;
    info["handle_id"] = Json::Int64(*handleIdPublisher_);
  }
  auto transaction = RtcJanusTransaction::initWithMessage("setuserattribute");
  // The callbacks wait for the server's answer and must not keep the channel alive, so they hold
  // it weakly and do nothing once it is gone.
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setSuccess([weak, attribute](const Json::Value&) {
    // Only after the server has accepted the attribute is it announced, as internal data, which a
    // receiving channel handles in processReceivedData.
    if (auto self = weak.lock()) self->sendData(attribute, true);
  });
  transaction->setError(signal_internal::refusalLogger("setuserattribute"));
  sendAwaitedTransaction(transaction, body, info);
}

// The value comes through the delegate, not the return value: 0 means it was delivered or asked
// for, -1 that no request went out. The own attribute is answered from attribute_, before any
// check for a room or handle.
int32_t RtcSignalChannelMS::getAttribute(std::optional<int64_t> userId) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    if (userId && *userId == userId_) {
      std::optional<std::string> attribute = attribute_;
      int64_t uid = userId_;
      // The values are copied and the lock released first, because the delegate is called directly
      // and may call back into the channel. The attribute is absent if none was set.
      lock.unlock();
      if (auto del = delegate()) del->onReceivedMessageAttribute(uid, attribute);
      return 0;
    }
    // Also turns away an absent id, which makes the dereference of userId further down valid.
    if (!getUserWithID(userId)) {
      platform::log::write(Level::Warning, "unknow userID");
      return -1;
    }
    if (!handleIdPublisher_ || !roomId_) return -1;
    body["room"] = Json::Int64(*roomId_);
    body["id"] = Json::Int64(*userId);
    info["handle_id"] = Json::Int64(*handleIdPublisher_);
  }
  auto transaction = RtcJanusTransaction::initWithMessage("getuserattribute");
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setSuccess([weak](const Json::Value& reply) {
    auto self = weak.lock();
    if (!self) return;
    const Json::Value* data = jsonObject(reply, "data");
    if (!data) return;
    std::optional<std::string> attribute = jsonString(*data, "userattribute");
    std::optional<int64_t> id = jsonInt64(*data, "id");
    auto del = self->delegate();
    // An incomplete reply, or no delegate, ends here: nothing is reported and the listed record
    // keeps its old attribute.
    if (!attribute || !id || !del) return;
    del->onReceivedMessageAttribute(*id, attribute);
    // Locked only after the delegate call, so the delegate does not run under the lock. The user
    // is looked up again because they may have left while the request was waiting.
    StateLock lock(*self);
    if (auto user = self->getUserWithID(id)) user->attribute = *attribute;
  });
  transaction->setError(signal_internal::refusalLogger("getuserattribute"));
  return sendAwaitedTransaction(transaction, body, info) ? 0 : -1;
}

// Puts the same flag on audio, video and data, so the three cannot be set apart through this call.
// Without a room nothing is sent and the caller is not told. The null info means that no handle is
// named, unlike in the data and attribute requests.
void RtcSignalChannelMS::signalShutupUser(int64_t userId, bool isDisable) {
  Json::Value body(Json::objectValue);
  {
    StateLock lock(*this);
    if (!roomId_) return;
    body["room"] = Json::Int64(*roomId_);
  }
  body["target"] = Json::Int64(userId);
  body["audio"] = isDisable;
  body["video"] = isDisable;
  body["data"] = isDisable;
  sendPrunableTransaction(RtcJanusTransaction::initWithMessage("forwardconfigure"), body,
                          Json::Value());
}

// Only asks the server; the local room list is not touched here and changes when the server
// reports the departure.
void RtcSignalChannelMS::signalKickoffUser(int64_t userId) {
  Json::Value body(Json::objectValue);
  {
    StateLock lock(*this);
    if (!roomId_) return;
    body["room"] = Json::Int64(*roomId_);
  }
  body["target"] = Json::Int64(userId);
  sendPrunableTransaction(RtcJanusTransaction::initWithMessage("kickoutuser"), body, Json::Value());
}

// Sends the request without clearing the channel's own room id or lists.
void RtcSignalChannelMS::signalDisbandRoom() {
  Json::Value body(Json::objectValue);
  {
    StateLock lock(*this);
    if (!roomId_) return;
    body["room"] = Json::Int64(*roomId_);
  }
  sendPrunableTransaction(RtcJanusTransaction::initWithMessage("disbandroom"), body, Json::Value());
}

// The unnamed parameter is the interface's recording flag, which is not put into the request. No
// reply handlers are set here; success, failure and breaks of the bypass are raised as room events
// from "bypass_event" in processUserEvents.
void RtcSignalChannelMS::startLiveServerStreaming(const std::string& url, bool isMix, bool,
                                                  const std::string& mixTemplate,
                                                  int64_t transferMode) {
  Json::Value body(Json::objectValue);
  {
    StateLock lock(*this);
    if (!roomId_) return;
    // Mode 0 selects the whole room, any other value the anchor. stopLiveServerStreaming uses the
    // same mapping, so a stop needs the same mode as its start to name the same level.
    body["level"] = transferMode != 0 ? "anchor" : "room";
    body["room"] = Json::Int64(*roomId_);
    body["id"] = Json::Int64(userId_);
  }
  Json::Value rtmp(Json::objectValue);
  rtmp["url"] = url;
  rtmp["mix"] = isMix;
  rtmp["mixTemplate"] = mixTemplate.empty() ? std::string(kDefaultMixTemplate) : mixTemplate;
  body["rtmp"] = rtmp;
  sendTransaction(RtcJanusTransaction::initWithMessage("startbypass"), body, Json::Value());
}

void RtcSignalChannelMS::stopLiveServerStreaming(int64_t transferMode) {
  Json::Value body(Json::objectValue);
  {
    StateLock lock(*this);
    if (!roomId_) return;
    body["level"] = transferMode != 0 ? "anchor" : "room";
    body["room"] = Json::Int64(*roomId_);
    body["id"] = Json::Int64(userId_);
  }
  sendTransaction(RtcJanusTransaction::initWithMessage("stopbypass"), body, Json::Value());
}

// Only stores the index; no request is sent. An empty index is refused and leaves the earlier one
// in place.
bool RtcSignalChannelMS::setMixLayoutPositionIndex(const std::string& index) {
  if (index.empty()) return false;
  StateLock lock(*this);
  windowIdInBypass_ = index;
  return true;
}

// Callers pass `request` as a string literal, which lives long enough for the error handler made
// from it. Keep to that when adding a request.
void RtcSignalChannelMS::sendMediaRelay(const char* request, int64_t eventType, bool needsRoom,
                                        const Json::Value& body) {
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    // Checked and read under one hold, so the handle that was tested is the one that is sent.
    if (!sessionId_ || (needsRoom && !roomId_) || !handleIdPublisher_) return;
    info["handle_id"] = Json::Int64(*handleIdPublisher_);
  }
  auto transaction = RtcJanusTransaction::initWithMessage(request);
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setSuccess([weak, eventType](const Json::Value&) {
    // The success event carries no user; a listener has only the event type to go by.
    if (auto self = weak.lock()) self->raiseRoomEvent(eventType, nullptr);
  });
  transaction->setError(signal_internal::refusalLogger(request));
  sendAwaitedTransaction(transaction, body, info);
}

void RtcSignalChannelMS::startRoomMediaRelay(const std::string& destRoomName, int64_t userId,
                                             const std::optional<std::string>& token) {
  if (destRoomName.empty()) return;
  Json::Value body(Json::objectValue);
  body["dest_room_name"] = destRoomName;
  body["dest_id"] = Json::Int64(userId);
  // The key is always sent; a missing token becomes an empty string.
  body["dest_token"] = token.value_or("");
  sendMediaRelay("start_media_relay", RtcRoomEventTypeMediaRelayStarted, true, body);
}

void RtcSignalChannelMS::stopRoomMediaRelay(const std::string& destRoomName, int64_t userId) {
  if (destRoomName.empty()) return;
  Json::Value body(Json::objectValue);
  body["dest_room_name"] = destRoomName;
  body["dest_id"] = Json::Int64(userId);
  // Names the relay by the same room and id pair as the start, but needs no token.
  sendMediaRelay("stop_media_relay", RtcRoomEventTypeMediaRelayStopped, true, body);
}

// Shares the request name and the success event with the single stop; "stopall" takes the place of
// a destination. Passing false for needsRoom lets it go out without a room id, though a session
// and a publisher handle are still required.
void RtcSignalChannelMS::stopRoomMediaRelayAll() {
  Json::Value body(Json::objectValue);
  body["stopall"] = true;
  sendMediaRelay("stop_media_relay", RtcRoomEventTypeMediaRelayStopped, false, body);
}
