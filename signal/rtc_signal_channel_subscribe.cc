// Publish and subscribe requests, their rounds and queues, the publisher catalogue and the
// reading of the server's subscriber offers.
#include <map>
#include <utility>

#include "platform/foundation/json.h"
#include "platform/foundation/rtc_key_exchange.h"
#include "platform/foundation/rtc_utilities.h"
#include "platform/log/log.h"
#include "platform/webrtc/rtc_session_description.h"
#include "sdk/model/rtc_room_event_type.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/mid_info.h"
#include "signal/rtc_janus_transaction.h"
#include "signal/rtc_signal_channel_internal.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_subscribing_stream_info_ms.h"
#include "signal/rtc_transaction_table.h"

using platform::jsonArray;
using platform::jsonInt64;
using platform::jsonObject;
using platform::jsonString;
using platform::log::Level;
using signal_internal::number;
using signal_internal::present;
using signal_internal::text;

namespace {

// Caps one request built from the waiting queue; requests sent directly are not split. With 12
// feeds waiting, successive rounds carry 5, 5 and 2.
constexpr size_t kMaxSubscribeBatch = 5;

bool containsId(const std::vector<int64_t>& ids, int64_t id) {
  for (int64_t v : ids)
    if (v == id) return true;
  return false;
}

// Streams are matched by the publisher's feedMid. Two different objects that both lack one do not
// match, so entries without a feedMid cannot be taken for each other.
bool sameFeedMid(const MidInfo& a, const MidInfo& b) {
  return &a == &b ||
         (present(a.feedMid) && present(b.feedMid) && text(a.feedMid) == text(b.feedMid));
}

// Only the line is lowered before comparing, so the prefix itself must be passed in lower case.
bool startsWithNoCase(const std::string& line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // holding a non-ASCII byte can have.
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "^a=mid:(\d+)", case-insensitive.
bool matchesMidLine(const std::string& line) {
  // "a=mid:" has 6 characters, so index 6 is the first one after it. One digit there is enough;
  // the rest of the line is not checked.
  return startsWithNoCase(line, "a=mid:") && line.size() > 6 && isDigit(line[6]);
}

// "^a=ssrc:(\d+)(\s)cname:<cname>$", case-insensitive. Written out instead of a regular
// expression so that an enormous line costs linear time and no recursion.
bool matchesSsrcCnameLine(const std::string& line, std::string_view cname) {
  if (!startsWithNoCase(line, "a=ssrc:")) return false;
  // The length of "a=ssrc:". For "a=ssrc:1234 cname:janusaudio" the digits run from 7 to 10, the
  // blank is at 11 and the rest is "cname:janusaudio".
  size_t i = 7;
  size_t digitsBegin = i;
  while (i < line.size() && isDigit(line[i])) ++i;
  // At least one digit must be followed by a whitespace character. Just that one character is
  // skipped, so a second blank would end up in the rest and fail the length check.
  if (i == digitsBegin || i >= line.size() || !isSpace(line[i])) return false;
  ++i;
  std::string rest = line.substr(i);
  std::string expected = "cname:" + std::string(cname);
  // With equal lengths the prefix test below becomes a test of the whole string, which stands for
  // the "$" of the pattern.
  if (rest.size() != expected.size()) return false;
  return startsWithNoCase(rest, expected);
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  return RTCUtilities::componentsSeparatedByString(text, separator);
}

// Starting from an array value keeps an empty list as [] in the request rather than null.
Json::Value feedListJson(const RtcFeedList& feeds) {
  Json::Value list(Json::arrayValue);
  for (const auto& feed : feeds) list.append(feed.toJson());
  return list;
}

}  // namespace

// Sends the local offer as a "configure" request and makes sure a failure is reported through
// publishFailed once. Three paths can fail: the reply timer, a refusal and a send that did not go
// out. The last two first have to end the wait held in publishReply_, so whichever comes second
// finds nothing left to report.
void RtcSignalChannelMS::publisherCreateOffer(
    std::optional<int64_t> handleId, std::shared_ptr<RtcSubscribingStreamInfoMS> streamInfo,
    std::shared_ptr<RTCSessionDescription> sdp) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    // The member fields are copied into the JSON under the lock, and the lock is released before
    // anything is sent or any callback is set up.
    StateLock lock(*this);
    if (!handleId || !sdp || !sessionId_) {
      platform::log::write(Level::Error, "publish stream param error");
      return;
    }
    if (!streamInfo || !streamInfo->midInfoList || streamInfo->midInfoList->empty()) {
      platform::log::write(Level::Error, "publish stream param error, midInfo list is empty");
      return;
    }
    body["display"] = nickName_;
    body["streams"] = streamInfo->getSignalInfo();
    info["handle_id"] = Json::Int64(*handleId);
    Json::Value jsep(Json::objectValue);
    jsep["type"] = RTCSessionDescription::stringForType(sdp->type());
    jsep["sdp"] = sdp->sdp();
    info["jsep"] = jsep;
  }
  if (pruneSignal()) return;  // data-channel mode: nothing goes over the socket
  auto transaction = RtcJanusTransaction::initWithMessage("configure");
  // The callbacks hold a weak pointer, so an unanswered request does not keep the channel alive;
  // if the channel is gone they do nothing.
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  const std::string tid = transaction->tid();
  // On timeout the transaction is taken out of the table by its tid before the failure is
  // reported, so the table does not keep an entry for a request that has been given up.
  const uint64_t wait = publishReply_.begin(signal_internal::kReplyTimeoutSeconds, [weak, tid] {
    if (auto self = weak.lock()) {
      self->transDict_->remove(tid);
      self->publishFailed(std::nullopt, "no answer in time");
    }
  });
  transaction->setError([weak, wait](std::optional<int64_t> code, std::optional<std::string> text) {
    auto self = weak.lock();
    if (self && self->publishReply_.end(wait)) self->publishFailed(code, text.value_or("refused"));
    return int64_t(0);
  });
  // When the send fails, the wait has to be ended here too, or the timer would report the same
  // failure again later.
  if (!sendAwaitedTransaction(transaction, body, info) && publishReply_.end(wait)) {
    publishFailed(std::nullopt, "not sent: the channel is not open");
  }
}

// The local user's flags change only when the server has accepted the request, so a refusal, which
// is just logged, leaves the user shown as publishing.
void RtcSignalChannelMS::unpublishWithHandleId(std::optional<int64_t> handleId) {
  if (!handleId) return;
  Json::Value info(Json::objectValue);
  info["handle_id"] = Json::Int64(*handleId);
  auto transaction = RtcJanusTransaction::initWithMessage("unpublish");
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setSuccess([weak](const Json::Value&) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<RtcRoomUserInfo> user;
    {
      StateLock lock(*self);
      user = self->getUserWithID(self->userId_);
      // All three flags are cleared under the lock, but the event is raised after it is released.
      // If the local user is not in the room list, the event still goes out with a null user.
      if (user) user->streaming = user->video = user->audio = false;
    }
    self->raiseRoomEvent(RtcRoomEventTypeLocalUnpublished, user);
  });
  transaction->setError(signal_internal::refusalLogger("unpublish"));
  sendAwaitedTransaction(transaction, Json::Value(), info);
}

// Sends the answer to a subscriber offer and ties the reply to the round that the offer belonged
// to. The serial is taken from rounds_ here and carried by both callbacks into
// finishAnsweredRound, so a late reply cannot end a newer round.
void RtcSignalChannelMS::subscriberCreateAnswer(std::optional<int64_t> handleId,
                                                const std::string& sdp, bool partialAnswer) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  std::optional<uint64_t> round;
  {
    StateLock lock(*this);
    if (sdp.empty() || !handleId || !roomId_ || !sessionId_) return;
    body["room"] = Json::Int64(*roomId_);
    // Taken under the same lock as the checks and only after they pass, so a call that returns
    // early leaves the waiting round untouched for its timer to end.
    round = rounds_.takeAnswer();
  }
  Json::Value jsep(Json::objectValue);
  jsep["type"] = "answer";
  jsep["sdp"] = sdp;
  jsep["partial"] = partialAnswer;
  info["jsep"] = jsep;
  info["handle_id"] = Json::Int64(*handleId);
  auto transaction = RtcJanusTransaction::initWithMessage("start");
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setSuccess([weak, round](const Json::Value& reply) {
    auto self = weak.lock();
    if (!self) return;
    {
      StateLock lock(*self);
      platform::log::logf(Level::Info, "status is _isSubscribing:%d,  _isUnSubscribing:%d ",
                          int(self->isSubscribing_), int(self->isUnSubscribing_));
    }
    const Json::Value* data = jsonObject(reply, "data");
    // Just a reply with started equal to "ok" completes the round. Any other success reply changes
    // nothing, and the round stays open until a refusal or its timer.
    if (data && jsonString(*data, "started").value_or("") == "ok") {
      self->finishAnsweredRound(round, true);
    }
  });
  // A refusal, also one after the acknowledgement.
  transaction->setError([weak, round](std::optional<int64_t>, std::optional<std::string>) {
    if (auto self = weak.lock()) self->finishAnsweredRound(round, false);
    return int64_t(0);
  });
  // The transaction is put in the table before it is sent, so that a quick reply already finds it
  // there.
  transDict_->add(transaction);
  sendPrunableTransaction(transaction, body, info);
}

// Asks the server to turn the two media of one remote user on or off over the existing
// subscription, with no new offer round. Both entries are sent each time, so the caller has to
// give the wanted state for video and audio even when just one changes.
void RtcSignalChannelMS::configureReceive(bool video, const std::string& videoMid, bool audio,
                                          const std::string& audioMid, int64_t userId) {
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    if (!handleIdSubScriber_) return;
    info["handle_id"] = Json::Int64(*handleIdSubScriber_);
  }
  Json::Value streams(Json::arrayValue);
  Json::Value v(Json::objectValue);
  v["type"] = "video";
  v["mid"] = videoMid;
  v["receive"] = video;
  streams.append(v);
  Json::Value a(Json::objectValue);
  a["type"] = "audio";
  a["mid"] = audioMid;
  a["receive"] = audio;
  streams.append(a);
  Json::Value body(Json::objectValue);
  body["streams"] = streams;
  auto transaction = RtcJanusTransaction::initWithMessage("configure");
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setSuccess([weak, video, audio, userId](const Json::Value&) {
    auto self = weak.lock();
    if (!self) return;
    auto del = self->delegate();
    // The delegate is told before the lock is taken, since it must not run under it; the user's
    // flags follow afterwards.
    if (del && del->implementsOnTranceiverStatusChanged()) {
      del->onTranceiverStatusChanged(userId, video, audio);
    }
    StateLock lock(*self);
    if (auto user = self->getUserWithID(userId)) {
      user->video = video;
      user->audio = audio;
    }
  });
  transaction->setError(signal_internal::refusalLogger("receive configure"));
  sendAwaitedTransaction(transaction, body, info);
}

// Looks up the two mids of a streaming user and passes them to configureReceive. Both a video and
// an audio stream must be on record: for a user with audio alone videoMid stays empty and no
// request is made. If there are several of one type, the last one in the list is used.
void RtcSignalChannelMS::setRemoteStreamPlayState(bool video, bool audioStats, int64_t userId) {
  std::optional<std::string> videoMid, audioMid;
  {
    StateLock lock(*this);
    auto info = streamInfoForUserId(userId);
    if (!info) return;
    auto user = getUserWithID(number(info->streamId));
    if (!user || !user->streaming || !info->midInfoList) return;
    for (const auto& mid : *info->midInfoList) {
      if (!mid) continue;
      if (text(mid->type) == "video") videoMid = text(mid->mid);
      if (text(mid->type) == "audio") audioMid = text(mid->mid);
    }
  }
  if (!videoMid || !audioMid) return;
  configureReceive(video, *videoMid, audioStats, *audioMid, userId);
}

// Subscribing is allowed unless the delegate says otherwise: no delegate, or a delegate without an
// answer, counts as yes. It calls out to the delegate, so call it without the state lock.
bool RtcSignalChannelMS::isSubscribeAllowed(int64_t userId) {
  auto del = delegate();
  if (!del) return true;
  return del->enableSubscribeRemoteUserId(userId).value_or(true);
}

// Settings can turn off remote audio or video. Streams of other types, and all streams while no
// settings are present, are wanted.
bool RtcSignalChannelMS::wantsRemoteStream(const MidInfo& info) const {
  std::shared_ptr<RtcSignalSettings> settings;
  {
    StateLock lock(*this);
    settings = settings_;
  }
  const std::string type = text(info.type);
  if (type == "audio") return settings ? settings->hasRemoteAudio() : true;
  if (type == "video") return settings ? settings->hasRemoteVideo() : true;
  return true;
}

// Reads the server's stream entries into records and, in auto-subscribe mode, collects the
// feedMids to request. The returned list holds every entry that could be parsed, wanted or not, so
// the catalogue stays complete. With one audio and one video entry and remote video turned off,
// the list has 2 records and mids has 1.
std::shared_ptr<std::vector<std::shared_ptr<MidInfo>>> RtcSignalChannelMS::readStreamEntries(
    const Json::Value& streams, bool autoSubscribe, std::vector<std::string>& mids) const {
  auto list = std::make_shared<std::vector<std::shared_ptr<MidInfo>>>();
  for (const Json::Value& element : streams) {
    if (!element.isObject()) continue;
    auto mid = MidInfo::infoWithStreamDict(element);
    if (!mid) continue;
    if (autoSubscribe && wantsRemoteStream(*mid)) {
      mid->isSubScribed = true;
      mids.push_back(text(mid->feedMid));
    }
    list->push_back(mid);
  }
  return list;
}

// Entry point for explicit subscribe and unsubscribe calls. The work runs on the signal queue, if
// there is one, and the caller waits for it to finish.
void RtcSignalChannelMS::setSubscribeState(bool subscribe, bool audioState, bool videoState,
                                           const std::vector<int64_t>& userIds) {
  if (!audioState && !videoState) return;
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    // The queue pointer is copied and the lock released before waiting. Holding the lock across
    // the sync call could deadlock with queued work that needs it.
    StateLock lock(*this);
    queue = rtcSignalQueue_;
  }
  // Capturing userIds by reference is sound because both ways of running the pass below finish
  // before this method returns.
  auto pass = [this, subscribe, audioState, videoState, &userIds] {
    if (subscribe) {
      subscribeUsers(userIds, audioState, videoState);
    } else {
      unsubscribeUsers(userIds, audioState, videoState);
    }
  };
  if (queue) {
    queue->sync(pass);
  } else {
    pass();
  }
}

// Splits the users into those already streaming, who are just marked, and those to request, whose
// feedMids of the chosen media are collected. The collected feeds are then sent, queued or used
// for a subscriber log-in, depending on the handle and the progress flags.
void RtcSignalChannelMS::subscribeUsers(const std::vector<int64_t>& userIds, bool audio,
                                        bool video) {
  // The delegate is asked before the state is locked (it must not run under the lock).
  std::vector<bool> allowed;
  // Filled in step with userIds, one verdict for each index, so the loop below can read allowed[i]
  // for userIds[i].
  for (int64_t userId : userIds) allowed.push_back(isSubscribeAllowed(userId));
  // Held to the end of the method, while the helpers called below take it again, so StateLock has
  // to be re-entrant for the same thread.
  StateLock lock(*this);
  RtcFeedList feeds;
  // Holds the outcome of the latest user handled: 0 when its feeds were collected, 1 when it was
  // already streaming, and still 2 when no user got that far, for example because none was
  // allowed.
  int marker = 2;
  for (size_t i = 0; i < userIds.size(); ++i) {
    int64_t userId = userIds[i];
    if (!allowed[i]) continue;
    auto info = streamInfoForUserId(userId);
    auto user = getUserWithID(info ? number(info->streamId) : std::nullopt);
    bool streaming = user && user->streaming;
    if (streaming) {
      if (info) info->isSubScribedBegin = true;
    } else {
      std::vector<std::string> mids;
      if (info && info->midInfoList) {
        for (const auto& mid : *info->midInfoList) {
          if (!mid) continue;
          const std::string type = text(mid->type);
          if ((audio && type == "audio") || (video && type == "video")) {
            mids.push_back(text(mid->feedMid));
          }
        }
      }
      if (mids.empty()) break;
      feeds.push_back({userId, std::move(mids)});
    }
    marker = streaming ? 1 : 0;
  }
  // Values 1 and 2 are reported to the delegate, with true for "already streaming" and false for
  // "no user taken". For one user who is already streaming the marker is 1, the delegate gets
  // true, and feeds is empty, so the method ends below.
  if (marker == 1 || marker == 2) {
    bool subscribing = marker == 1;
    std::vector<int64_t> ids = userIds;
    postToDelegate([ids, subscribing](RtcSignalChannelDelegate& d) {
      d.onSubscribeUserAbnormal(ids, subscribing);
    });
  }
  if (feeds.empty()) return;
  // The handle is tested before isSubscribeJoining_, so once the log-in has produced one, that
  // flag no longer influences the choice.
  if (handleIdSubScriber_) {
    platform::log::logf(Level::Info, "status is 222222 _isSubscribing:%d,  _isUnSubscribing:%d ",
                        int(isSubscribing_), int(isUnSubscribing_));
    // One round at a time: while another is under way the feeds wait in the queue, which
    // runPendingRequests works off when that round ends.
    if (isSubscribing_ || isUnSubscribing_) {
      pendingSubscriberList_.insert(pendingSubscriberList_.end(), feeds.begin(), feeds.end());
    } else {
      sendSubscribe(feeds);
    }
    isSubscribing_ = true;
  } else if (isSubscribeJoining_ || isUnSubscribing_) {
    // During the log-in the same user may be asked for again, so a feed whose id is already
    // waiting is not queued twice. isSubscribing_ is left alone here; continueAfterRound sets it
    // when the log-in completes.
    for (const auto& feed : feeds) {
      bool queued = false;
      for (const auto& pending : pendingSubscriberList_) queued = queued || pending.id == feed.id;
      if (!queued) pendingSubscriberList_.push_back(feed);
    }
  } else {
    // Set before the call because a log-in that cannot be sent resets it in failSubscriberLogin.
    // Set afterwards, it would stay true with no log-in running, and later requests would queue
    // behind it.
    isSubscribeJoining_ = true;
    sendSubscriberLogin(feeds);
  }
}

// Collects the streams to drop for users who are currently streaming and sends them as one
// request. While another unsubscribe is under way, only the user ids are queued, and
// sendPendingUnsubscribes builds their request later.
void RtcSignalChannelMS::unsubscribeUsers(const std::vector<int64_t>& userIds, bool audio,
                                          bool video) {
  StateLock lock(*this);
  RtcFeedList feeds;
  // Stays true if no user in the call was streaming; the delegate is then told at the end that the
  // request had no effect.
  bool noneHandled = true;
  for (int64_t userId : userIds) {
    auto info = streamInfoForUserId(userId);
    auto user = getUserWithID(info ? number(info->streamId) : std::nullopt);
    if (!user || !user->streaming) continue;
    if (isUnSubscribing_) {
      if (!containsId(pendingUnSubscriberList_, userId)) pendingUnSubscriberList_.push_back(userId);
      noneHandled = false;
      continue;
    }
    std::vector<std::string> mids;
    if (info && info->midInfoList) {
      for (const auto& mid : *info->midInfoList) {
        if (!mid) continue;
        const std::string type = text(mid->type);
        if ((audio && type == "audio") || (video && type == "video")) {
          // Clearing mid and ssrc stops getUserIDByMidID and getUserIDBySSRC from finding this
          // user through a dropped stream. feedMid is kept, because this request and a later
          // subscribe name the stream by it.
          mid->mid = {};
          mid->ssrc = {};
          mids.push_back(text(mid->feedMid));
        }
      }
    }
    if (mids.empty()) {
      noneHandled = false;
      break;
    }
    // info can be used without a check here: mids is filled only from its list, so a non-empty
    // mids means it exists.
    feeds.push_back({number(info->streamId).value_or(userId), std::move(mids)});
    std::optional<int64_t> handle = handleIdSubScriber_;
    callDelegate([handle, userId](RtcSignalChannelDelegate& d) { d.onLeaving(handle, userId); });
    noneHandled = false;
  }
  if (!feeds.empty() && !isUnSubscribing_) sendUnsubscribe(feeds);
  if (noneHandled) {
    std::vector<int64_t> ids = userIds;
    postToDelegate([ids](RtcSignalChannelDelegate& d) { d.onUnSubscribeUserAbnormal(ids, false); });
  }
}

// Logs the subscriber in to the room with its first feeds in the same request; the reply brings
// the handle that later subscribe requests need. If a required value is missing, nothing is sent
// and the feeds are reported as failed.
void RtcSignalChannelMS::sendSubscriberLogin(const RtcFeedList& feeds) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    if (appId_.empty() || !roomId_ || !sessionId_ || feeds.empty()) {
      platform::log::write(Level::Error, "subscriber login parameters nil");
      lock.unlock();
      // The second argument is false because recordSubscribedFeeds has not run yet. Passing true
      // would take another request's ids off the list.
      failSubscriberLogin(feeds, false);
      return;
    }
    // The fallbacks are stored in the members, not just in this request, so a later publish also
    // sends this display name.
    if (nickName_.empty()) nickName_ = "ios_subscriber";
    if (tokenStr_.empty()) tokenStr_ = "notoken";
    body["plugin"] = "janus.plugin.videoroom";
    body["app_id"] = appId_;
    body["room"] = Json::Int64(*roomId_);
    body["id"] = Json::Int64(userId_);
    body["display"] = nickName_;
    body["token"] = tokenStr_;
    body["ptype"] = "subscriber";
    Json::Value roomConfig(Json::objectValue);
    roomConfig["publishers"] = 6;
    roomConfig["videocodec"] = "H264";
    if (settings_) roomConfig["audiocodec"] = settings_->audioCodecName();
    body["room_config"] = roomConfig;
    body["feeds"] = feedListJson(feeds);
    body["encryptmode"] = RTCKeyExchangeMethodName(keyExchangeMethod_);
    info["version"] = "qrtc_v2";
    info["enable_multistream"] = true;
  }
  sendRoundRequest(RoundKind::Login, feeds, RtcJanusTransaction::initWithJanus("setup"), body,
                   info);
  // The callers hold the state lock across this method, so a refusal handled on another thread
  // waits in subscribeErrorHandler until the ids have been recorded here.
  recordSubscribedFeeds(feeds);
}

// Common path of the log-in, subscribe and unsubscribe requests. The round is begun before the
// request is sent, so a reply finds it in place. The error callback carries the round's serial,
// which lets subscribeErrorHandler ignore a refusal that comes after the round has ended.
void RtcSignalChannelMS::sendRoundRequest(RoundKind kind, const RtcFeedList& feeds,
                                          const std::shared_ptr<RtcJanusTransaction>& transaction,
                                          const Json::Value& body, const Json::Value& info) {
  uint64_t round = beginRound(kind, feeds, transaction->tid());
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  transaction->setError([weak, round](std::optional<int64_t> code, std::optional<std::string>) {
    if (auto self = weak.lock()) return self->subscribeErrorHandler(round, code);
    return int64_t(0);
  });
  sendAwaitedTransaction(transaction, body, info);
}

// Builds and sends a subscribe or unsubscribe for an existing subscriber handle. It returns false,
// with nothing sent, when the session, the handle or the feeds are missing. True means that the
// request was handed on, not that the server or even the socket accepted it.
bool RtcSignalChannelMS::sendFeedsRequest(bool subscribe, const RtcFeedList& feeds,
                                          const std::function<void(bool ready)>& whileLocked) {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    bool ready = sessionId_ && handleIdSubScriber_ && !feeds.empty();
    // Runs in both cases and under the same lock as the check, so the caller can update its state
    // with no other thread coming between the two.
    if (whileLocked) whileLocked(ready);
    if (!ready) return false;
    body["feeds"] = feedListJson(feeds);
    info["handle_id"] = Json::Int64(*handleIdSubScriber_);
  }
  sendRoundRequest(subscribe ? RoundKind::Subscribe : RoundKind::Unsubscribe, feeds,
                   RtcJanusTransaction::initWithMessage(subscribe ? "subscribe" : "unsubscribe"),
                   body, info);
  return true;
}

// The ids are recorded only when the request was handed on; recording them otherwise would leave
// entries that no round takes off again.
void RtcSignalChannelMS::sendSubscribe(const RtcFeedList& feeds) {
  bool sent = sendFeedsRequest(true, feeds, [](bool ready) {
    if (!ready) platform::log::write(Level::Error, "subscribe stream para error");
  });
  if (sent) recordSubscribedFeeds(feeds);
}

void RtcSignalChannelMS::sendUnsubscribe(const RtcFeedList& feeds) {
  // The unsubscribed ids are noted before the request can be answered.
  sendFeedsRequest(false, feeds, [this, &feeds](bool ready) {
    // A request that cannot go out also clears the flag, since no reply would come to do it.
    isUnSubscribing_ = ready;
    if (!ready) return;
    // The list is chosen once for the whole request, so its ids stay together. If 11 is
    // unsubscribed and then 12 before the first is answered, 11 is in the current list and 12 in
    // the next one.
    auto& target =
        refFeedListUnScribeCur_.empty() ? refFeedListUnScribeCur_ : refFeedListUnscribeNext_;
    for (const auto& feed : feeds) target.push_back(feed.id);
  });
}

void RtcSignalChannelMS::unsubscribeFeed(int64_t userId, const std::vector<std::string>& mids) {
  {
    StateLock lock(*this);
    // Checked here although sendUnsubscribe checks as well: there a missing handle would reset
    // isUnSubscribing_, while this early return leaves the flag as it is.
    if (!sessionId_ || !handleIdSubScriber_) return;
  }
  sendUnsubscribe({RtcFeedEntry{userId, mids}});
}

// Handles a refused log-in, subscribe or unsubscribe. Ending the round under the lock decides who
// acts on it: if the timer or a reply has already ended it, nothing is returned and the refusal is
// dropped.
int64_t RtcSignalChannelMS::subscribeErrorHandler(uint64_t serial, std::optional<int64_t> code) {
  std::optional<RtcSubscribeRounds::Round> round;
  {
    StateLock lock(*this);
    round = rounds_.end(serial);
  }
  if (!round) {
    platform::log::write(Level::Warning, "refusal of a subscribe round that has ended: ignored");
    return 0;
  }
  int64_t c = code.value_or(0);
  switch (round->kind) {
    case RoundKind::Login:
      // No pending requests are run after this, because failSubscriberLogin takes the whole
      // subscribe queue and reports it as failed too.
      failSubscriberLogin(round->feeds, true);
      return 0;
    case RoundKind::Subscribe:
      // With these codes the oldest batch of recorded ids is taken off and the next one moves up.
      // Other codes leave the lists alone, and in both cases the queue moves on below.
      if (c == 429 || c == 470) getUserIDSubscribed();
      break;
    case RoundKind::Unsubscribe:
      if (c == 429 || c == 471) getUserIDUnSubscribed();
      break;
  }
  runPendingRequests();
  return 0;
}

// Registers a round and gives it a reply timer. The serial has to exist before the timer, whose
// callback carries it, so the lock is taken twice and the timer is created in between without it.
uint64_t RtcSignalChannelMS::beginRound(RoundKind kind, const RtcFeedList& feeds,
                                        const std::string& requestTid) {
  uint64_t serial;
  {
    StateLock lock(*this);
    serial = rounds_.begin(kind, feeds, requestTid);
  }
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  auto timer =
      RTCTimerProxy::initWithInterval(signal_internal::kReplyTimeoutSeconds, false, [weak, serial] {
        if (auto self = weak.lock()) self->expireRound(serial);
      });
  StateLock lock(*this);
  rounds_.setTimer(serial, timer);
  return serial;
}

// Ends a round whose time ran out. What follows depends on how far it got: a log-in still in
// Requested fails as a whole; another round in Requested gives up its recorded ids and is
// reported; a round in Offered is not reported. Except after the failed log-in, the queue then
// moves on.
void RtcSignalChannelMS::expireRound(uint64_t serial) {
  std::optional<RtcSubscribeRounds::Round> round;
  {
    StateLock lock(*this);
    round = rounds_.end(serial);
  }
  if (!round) return;
  platform::log::logf(Level::Warning, "subscribe round of request %s timed out",
                      round->requestTid.c_str());
  const bool requested = round->phase == RtcSubscribeRounds::Phase::Requested;
  if (round->kind == RoundKind::Login && requested) {
    failSubscriberLogin(round->feeds, true);
    return;
  }
  if (requested) {
    round->kind == RoundKind::Unsubscribe ? (void)getUserIDUnSubscribed()
                                          : (void)getUserIDSubscribed();
  }
  // An offer that reached the session client is reported by it, whether it was answered or not.
  if (round->phase != RtcSubscribeRounds::Phase::Offered) {
    reportRoundFailed(round->kind, round->feeds);
  }
  continueAfterRound(*round);
}

// Called with the outcome of an answer sent by subscriberCreateAnswer. A refused answer is
// reported to the delegate, but the queue moves on in either case, so one bad round does not hold
// up the feeds waiting behind it.
void RtcSignalChannelMS::finishAnsweredRound(std::optional<uint64_t> serial, bool confirmed) {
  if (!serial) {
    // The answer to an offer that came after its round had ended: it ends no round, and moves
    // the queue on only when no other round could be cut short by it.
    bool idle;
    {
      StateLock lock(*this);
      idle = rounds_.empty();
    }
    if (confirmed && idle) runPendingRequests();
    return;
  }
  std::optional<RtcSubscribeRounds::Round> round;
  {
    StateLock lock(*this);
    round = rounds_.end(*serial);
  }
  if (!round) {
    platform::log::write(Level::Warning, "reply of a subscribe round that has ended: ignored");
    return;
  }
  if (!confirmed) {
    platform::log::logf(Level::Warning, "answer of subscribe round %s refused",
                        round->requestTid.c_str());
    reportRoundFailed(round->kind, round->feeds);
  }
  continueAfterRound(*round);
}

// Gives up the round whose offer could not be answered and lets the queue continue. Nothing is
// reported from here, as the session client reports the streams of an offer that reached it.
void RtcSignalChannelMS::subscriberAnswerFailed(std::optional<int64_t>) {
  std::optional<RtcSubscribeRounds::Round> round;
  {
    StateLock lock(*this);
    round = rounds_.dropAnswer();
  }
  if (round) continueAfterRound(*round);
}

void RtcSignalChannelMS::continueAfterRound(const RtcSubscribeRounds::Round& round) {
  {
    StateLock lock(*this);
    // Feeds queued while the subscriber handle logged in go out now that it exists.
    if (round.kind == RoundKind::Login && !pendingSubscriberList_.empty()) isSubscribing_ = true;
  }
  runPendingRequests();
}

// Fails the log-in together with the feeds queued behind it, since they depended on the handle it
// would have brought. Clearing isSubscribeJoining_ lets the next subscribe call start a new log-in
// instead of queueing. The recorded flag tells whether the ids were already noted and have to be
// taken off again.
void RtcSignalChannelMS::failSubscriberLogin(const RtcFeedList& feeds, bool recorded) {
  RtcFeedList failed = feeds;
  {
    StateLock lock(*this);
    failed.insert(failed.end(), pendingSubscriberList_.begin(), pendingSubscriberList_.end());
    pendingSubscriberList_.clear();
    isSubscribeJoining_ = false;
    isSubscribing_ = false;
  }
  platform::log::write(Level::Error, "subscriber login failed");
  if (recorded) getUserIDSubscribed();
  reportRoundFailed(RoundKind::Login, failed);
}

// A log-in counts as subscribing here, since it carries feeds; just an unsubscribe round is
// reported with false. An empty list causes no callback.
void RtcSignalChannelMS::reportRoundFailed(RoundKind kind, const RtcFeedList& feeds) {
  if (feeds.empty()) return;
  MidInfoList streams = streamsOfFeeds(feeds);
  const bool subscribe = kind != RoundKind::Unsubscribe;
  postToDelegate([subscribe, streams](RtcSignalChannelDelegate& d) {
    d.onSubscribeRoundFailed(subscribe, streams);
  });
}

// Gives one entry for each requested feedMid, also when the catalogue has no record of it. For
// feed 7 with mids "0" and "1", of which only "0" is known, the result has two entries, the second
// carrying just the feed id and the feedMid.
MidInfoList RtcSignalChannelMS::streamsOfFeeds(const RtcFeedList& feeds) {
  StateLock lock(*this);
  MidInfoList streams;
  for (const auto& feed : feeds) {
    auto info = streamInfoForUserId(feed.id);
    for (const auto& feedMid : feed.mids) {
      std::shared_ptr<MidInfo> known;
      if (info && info->midInfoList) {
        for (const auto& mid : *info->midInfoList) {
          if (mid && text(mid->feedMid) == feedMid) known = mid;
        }
      }
      // A copy: the records stay the channel's.
      auto stream = known ? std::make_shared<MidInfo>(*known) : std::make_shared<MidInfo>();
      stream->feedId = feed.id;
      stream->feedMid = feedMid;
      streams.push_back(stream);
    }
  }
  return streams;
}

// Links an incoming subscriber offer to the round whose request it answers, using the message's
// transaction id and the kind of round.
void RtcSignalChannelMS::takeRoundOffer(const Json::Value& message, RoundKind kind) {
  std::optional<std::string> tid = jsonString(message, "transaction");
  StateLock lock(*this);
  std::optional<uint64_t> serial = rounds_.match(tid, kind);
  if (!serial) platform::log::write(Level::Info, "subscriber offer outside any subscribe round");
  // Also called without a serial, for an offer that arrives outside any round. The reply to such
  // an offer's answer takes the branch without a serial in finishAnsweredRound.
  rounds_.offered(serial);
}

// Takes the log-in reply. With a handle and an offer, the round stays open until the answer is
// confirmed. With a handle alone, the round is complete and queued feeds go out. Without a handle,
// the log-in fails even if an offer came along. The result tells whether a handle was received.
bool RtcSignalChannelMS::takeSubscriberHandle(const Json::Value& message,
                                              std::optional<int64_t> handle) {
  std::optional<std::string> tid = jsonString(message, "transaction");
  const bool hasOffer = jsonObject(message, "jsep") != nullptr;
  std::optional<RtcSubscribeRounds::Round> ended;
  {
    StateLock lock(*this);
    std::optional<uint64_t> serial = rounds_.match(tid, RoundKind::Login);
    if (handle) {
      handleIdSubScriber_ = handle;
      if (hasOffer) {
        rounds_.offered(serial);
        return true;
      }
    }
    if (serial) ended = rounds_.end(*serial);
  }
  if (!handle) {
    platform::log::write(Level::Error, "subscriber log-in reply without an integer handle");
    if (ended) failSubscriberLogin(ended->feeds, true);
    return false;
  }
  if (ended) continueAfterRound(*ended);  // nothing to answer: the log-in is complete
  return true;
}

// Drops all rounds and the waiting subscribe queue, and reports the subscribe feeds that nobody
// has reported yet. With feed 1 in a requested round, feed 2 in an offered one and feed 3 still
// queued, the report names 1 and 3. Unsubscribe rounds end without a report.
void RtcSignalChannelMS::abandonSubscribeRounds() {
  std::vector<RtcSubscribeRounds::Round> rounds;
  RtcFeedList queued;
  {
    StateLock lock(*this);
    rounds = rounds_.clear();
    queued = std::move(pendingSubscriberList_);
    // A vector that has been moved from is valid but its content is unspecified, so it is cleared
    // explicitly.
    pendingSubscriberList_.clear();
    isSubscribing_ = false;
  }
  // Streams whose offer reached the session client have been reported by it.
  RtcFeedList failed;
  for (const auto& round : rounds) {
    if (round.kind == RoundKind::Unsubscribe) continue;
    if (round.phase == RtcSubscribeRounds::Phase::Requested) {
      failed.insert(failed.end(), round.feeds.begin(), round.feeds.end());
    }
  }
  failed.insert(failed.end(), queued.begin(), queued.end());
  reportRoundFailed(RoundKind::Subscribe, failed);
}

void RtcSignalChannelMS::recordSubscribedFeeds(const RtcFeedList& feeds) {
  {
    StateLock lock(*this);
    // The current list belongs to the oldest unfinished request and the next list collects what is
    // sent after it. Recording 1 and 2, then 3, then 4 gives current [1, 2] and next [3, 4].
    auto& target = refFeedListCur_.empty() ? refFeedListCur_ : refFeedListNext_;
    for (const auto& feed : feeds) target.push_back(feed.id);
  }
  for (const auto& feed : feeds) {
    int64_t id = feed.id;
    callDelegate([id](RtcSignalChannelDelegate& d) { d.onSubscribeStart(id); });
  }
}

// Called when a round has ended, to send what was queued in the meantime. Each flag opens its own
// queue, and the method that sends the queue resets the flag when it finds it empty.
void RtcSignalChannelMS::runPendingRequests() {
  StateLock lock(*this);
  if (isSubscribing_) sendNextPendingSubscribes();
  if (isUnSubscribing_) sendPendingUnsubscribes();
}

// Sends one batch and leaves isSubscribing_ true, so newly requested feeds keep queueing until the
// round ends. Seven waiting feeds go out as 5, then 2; the call after that finds the queue empty
// and resets the flag.
void RtcSignalChannelMS::sendNextPendingSubscribes() {
  StateLock lock(*this);
  if (pendingSubscriberList_.empty()) {
    isSubscribing_ = false;
    return;
  }
  RtcFeedList batch;
  if (pendingSubscriberList_.size() > kMaxSubscribeBatch) {
    batch.assign(pendingSubscriberList_.begin(),
                 pendingSubscriberList_.begin() + kMaxSubscribeBatch);
    pendingSubscriberList_.erase(pendingSubscriberList_.begin(),
                                 pendingSubscriberList_.begin() + kMaxSubscribeBatch);
  } else {
    batch = std::move(pendingSubscriberList_);
    pendingSubscriberList_.clear();
  }
  sendSubscribe(batch);
}

// Builds one request from all the queued user ids. When none are waiting, it closes the
// unsubscribe phase instead and clears the subscribed mark of the users in the current list.
void RtcSignalChannelMS::sendPendingUnsubscribes() {
  StateLock lock(*this);
  if (pendingUnSubscriberList_.empty()) {
    for (int64_t id : refFeedListUnScribeCur_) {
      if (auto info = streamInfoForUserId(id)) info->isSubScribedBegin = false;
    }
    isUnSubscribing_ = false;
    return;
  }
  RtcFeedList feeds;
  std::optional<int64_t> handle = handleIdSubScriber_;
  for (int64_t id : pendingUnSubscriberList_) {
    auto info = streamInfoForUserId(id);
    // A user whose record has gone in the meantime is skipped. If that leaves no feeds at all,
    // sendUnsubscribe sends nothing and resets isUnSubscribing_.
    if (!info) continue;
    RtcFeedEntry entry{id, {}};
    if (info->midInfoList) {
      for (const auto& mid : *info->midInfoList) {
        // The queue holds only ids, so the feedMids are read from the record as it is now, for all
        // streams of the user.
        if (mid) entry.mids.push_back(text(mid->feedMid));
      }
    }
    feeds.push_back(std::move(entry));
    callDelegate([handle, id](RtcSignalChannelDelegate& d) { d.onLeaving(handle, id); });
  }
  pendingUnSubscriberList_.clear();
  sendUnsubscribe(feeds);
}

// Hands out the ids of the oldest request and moves the next list up. From current [1, 2] and next
// [3] it returns [1, 2] and leaves current [3] and next empty. Callers that ignore the result use
// it just for this step.
std::vector<int64_t> RtcSignalChannelMS::getUserIDSubscribed() {
  StateLock lock(*this);
  std::vector<int64_t> taken = std::move(refFeedListCur_);
  refFeedListCur_ = std::move(refFeedListNext_);
  refFeedListNext_.clear();
  return taken;
}

std::vector<int64_t> RtcSignalChannelMS::getUserIDUnSubscribed() {
  StateLock lock(*this);
  std::vector<int64_t> taken = std::move(refFeedListUnScribeCur_);
  refFeedListUnScribeCur_ = std::move(refFeedListUnscribeNext_);
  refFeedListUnscribeNext_.clear();
  return taken;
}

// Updates the catalogue and the room's user list from a list of publishers, and in auto-subscribe
// mode requests the wanted streams in a single request for all of them.
void RtcSignalChannelMS::processPublishers(const Json::Value& publishers) {
  if (!publishers.isArray()) return;
  bool autoSubscribe;
  {
    StateLock lock(*this);
    autoSubscribe = settings_ && settings_->isAutoSubscribe();
  }
  RtcFeedList feeds;
  for (const Json::Value& entry : publishers) {
    if (!entry.isObject()) continue;
    auto record = std::make_shared<RtcSubscribingStreamInfoMS>();
    record->streamId = jsonInt64(entry, "id");
    // The delegate is asked here, before this entry's lock is taken. A publisher it refuses gets
    // no catalogue record and raises no event.
    if (record->streamId && !isSubscribeAllowed(*record->streamId)) continue;
    record->display = jsonString(entry, "display").value_or("");
    std::optional<std::string> attribute = jsonString(entry, "attribute");
    record->attribute = attribute.value_or("");
    if (!record->streamId) continue;
    int64_t userId = *record->streamId;

    StateLock lock(*this);
    const Json::Value* streams = jsonArray(entry, "streams");
    if (streams && !streams->empty()) {
      std::vector<std::string> mids;
      auto list = readStreamEntries(*streams, autoSubscribe, mids);
      if (autoSubscribe && !mids.empty()) {
        record->isSubScribedBegin = true;
        feeds.push_back({userId, std::move(mids)});
      } else {
        record->isSubScribedBegin = false;
      }
      // Only a publisher with streams enters the room's user list and raises the event; one
      // without streams still gets its catalogue record below.
      auto user = getUserWithID(userId);
      if (!user) {
        user = std::make_shared<RtcRoomUserInfo>(userId, record->display);
        rtcRoomUserList_.append(user);
      }
      user->attribute = attribute;
      user->remotePushing = true;
      user->remote = true;
      raiseRoomEvent(RtcRoomEventTypeRemotePublishing, user);
      record->midInfoList = list;
    }
    // A known record is updated in place, so code that holds a pointer to it sees the new values.
    // Its stream list is replaced, not extended; streams added later come in through
    // mergeAddedStreams.
    if (auto known = streamInfoForUserId(userId)) {
      known->isSubScribedBegin = record->isSubScribedBegin;
      known->display = record->display;
      known->attribute = record->attribute;
      known->midInfoList = record->midInfoList;
    } else {
      remoteUserInfoList_.push_back(record);
    }
  }
  if (!autoSubscribe || feeds.empty()) return;
  StateLock lock(*this);
  platform::log::logf(Level::Info, "status is 1111 _isSubscribing:%d,  _isUnSubscribing:%d ",
                      int(isSubscribing_), int(isUnSubscribing_));
  if (handleIdSubScriber_) {
    sendSubscribe(feeds);
  } else if (isSubscribeJoining_ || isSubscribing_ || isUnSubscribing_) {
    pendingSubscriberList_.insert(pendingSubscriberList_.end(), feeds.begin(), feeds.end());
    // The flag has to be set with the queueing, because runPendingRequests ignores the queue while
    // it is false.
    isSubscribing_ = true;
  } else {
    isSubscribeJoining_ = true;
    sendSubscriberLogin(feeds);
  }
}

// Handles streams that a publisher adds or removes while in the room. key serves twice: it names
// the array inside data and selects which of the two changes to make.
void RtcSignalChannelMS::processStreamEvent(const std::string& key, const Json::Value& data) {
  auto record = std::make_shared<RtcSubscribingStreamInfoMS>();
  record->streamId = jsonInt64(data, "id");
  record->display = jsonString(data, "display").value_or("");
  record->attribute = jsonString(data, "attribute").value_or("");
  if (!record->streamId) return;
  const Json::Value* streams = jsonArray(data, key);
  if (!streams || streams->empty()) return;
  bool autoSubscribe;
  {
    StateLock lock(*this);
    autoSubscribe = settings_ && settings_->isAutoSubscribe();
  }
  std::vector<std::string> mids;
  record->midInfoList = readStreamEntries(*streams, autoSubscribe, mids);
  if (mids.empty()) return;
  RtcFeedEntry feed{*record->streamId, std::move(mids)};
  StateLock lock(*this);
  if (key == "added") {
    // The record is merged first, so the new streams are in the catalogue when the server's offer
    // for them is read. Without a handle the request waits for a running log-in; with no log-in
    // either, the streams are just recorded.
    mergeAddedStreams(record);
    if (handleIdSubScriber_) {
      sendSubscribe({feed});
    } else if (isSubscribeJoining_) {
      pendingSubscriberList_.push_back(feed);
    }
  } else if (key == "removed") {
    removeStreams(record);
    sendUnsubscribe({feed});
  }
}

// Appends the new streams to the publisher's list, creating the list if needed. For a publisher
// not yet in the catalogue, the given record itself becomes the entry.
void RtcSignalChannelMS::mergeAddedStreams(
    const std::shared_ptr<RtcSubscribingStreamInfoMS>& info) {
  StateLock lock(*this);
  auto known = streamInfoForUserId(number(info->streamId));
  if (!known) {
    remoteUserInfoList_.push_back(info);
    return;
  }
  if (!known->midInfoList)
    known->midInfoList = std::make_shared<std::vector<std::shared_ptr<MidInfo>>>();
  if (info->midInfoList) {
    known->midInfoList->insert(known->midInfoList->end(), info->midInfoList->begin(),
                               info->midInfoList->end());
  }
}

// Removes streams by feedMid from the publisher's list in place. The publisher's record stays in
// the catalogue even when its list becomes empty.
void RtcSignalChannelMS::removeStreams(const std::shared_ptr<RtcSubscribingStreamInfoMS>& info) {
  StateLock lock(*this);
  auto known = streamInfoForUserId(number(info->streamId));
  if (!known || !known->midInfoList || !info->midInfoList) return;
  auto& list = *known->midInfoList;
  std::erase_if(list, [&](const std::shared_ptr<MidInfo>& existing) {
    if (!existing) return false;
    for (const auto& removed : *info->midInfoList) {
      if (removed && sameFeedMid(*existing, *removed)) return true;
    }
    return false;
  });
}

// Reads the stream list of a subscriber offer, which does two things: it writes the mid of our
// connection into the matching records, and it finds feeds that send audio but no video. Lookups
// by mid, including the one in mapSsrcToMidFromJsep, need the first, so this has to run before
// them.
void RtcSignalChannelMS::detectAudioOnlyFeeds(const Json::Value& streams) {
  if (!streams.isArray()) return;
  // Keeps the feeds in the order the server listed them, since the map would return them sorted by
  // id.
  std::vector<int64_t> order;
  std::map<int64_t, std::pair<bool, bool>> flags;  // video, audio
  {
    StateLock lock(*this);
    for (const Json::Value& entry : streams) {
      if (!entry.isObject()) continue;
      std::optional<int64_t> feedId = jsonInt64(entry, "feed_id");
      if (!feedId) continue;
      if (!flags.count(*feedId)) {
        flags[*feedId] = {false, false};
        order.push_back(*feedId);
      }
      auto info = streamInfoForUserId(*feedId);
      if (!info || !info->midInfoList) continue;
      std::optional<std::string> feedMid = jsonString(entry, "feed_mid");
      if (!feedMid) continue;
      for (const auto& mid : *info->midInfoList) {
        if (!mid || !present(mid->feedMid) || text(mid->feedMid) != *feedMid) continue;
        mid->mid = jsonString(entry, "mid").value_or("");
        std::string type = jsonString(entry, "type").value_or("");
        if (type == "video") flags[*feedId].first = true;
        if (type == "audio") flags[*feedId].second = true;
        break;
      }
    }
  }
  for (int64_t feedId : order) {
    // Only matched streams set a flag. Audio alone gives (false, true) and is reported; audio with
    // video gives (true, true), and a feed with no known stream (false, false), and both are
    // skipped.
    if (flags[feedId].first || !flags[feedId].second) continue;
    postToDelegate([feedId](RtcSignalChannelDelegate& d) { d.onReceivingAudioOnlyStream(feedId); });
  }
}

// Walks the offer line by line and notes the ssrc of each mid in the catalogue. After "a=mid:1",
// the line "a=ssrc:1234 cname:janusvideo" splits into two words, the first of which gives "1234",
// stored in the record whose mid is "1". Records must already have their mid, or nothing matches.
void RtcSignalChannelMS::mapSsrcToMidFromJsep(const Json::Value& jsep) {
  std::optional<std::string> sdp = jsonString(jsep, "sdp");
  if (!sdp) return;
  StateLock lock(*this);
  std::optional<std::string> currentMid, lastHandledMid;
  for (const std::string& line : split(*sdp, "\r\n")) {
    if (matchesMidLine(line)) {
      auto parts = split(line, ":");
      if (parts.size() == 2) currentMid = parts[1];
      continue;
    }
    if (!matchesSsrcCnameLine(line, "janusaudio") && !matchesSsrcCnameLine(line, "janusvideo")) {
      continue;
    }
    // The matcher accepts any whitespace after the number, but this split needs a blank; a line
    // with a tab there gives one word and is skipped.
    auto words = split(line, " ");
    if (words.size() != 2) continue;
    auto parts = split(words[0], ":");
    if (parts.size() != 2) continue;
    // An ssrc line before the first mid has nothing to belong to. Only the first matching ssrc
    // line after a mid counts; further ones for the same mid do not overwrite it.
    if (!currentMid || currentMid == lastHandledMid) continue;
    bool found = false;
    for (const auto& info : remoteUserInfoList_) {
      if (!info || !info->midInfoList) continue;
      for (const auto& mid : *info->midInfoList) {
        if (mid && present(mid->mid) && text(mid->mid) == *currentMid) {
          mid->ssrc = parts[1];
          found = true;
          break;
        }
      }
      if (found) break;
    }
    // Set even when no record matched, so the remaining ssrc lines of an unknown mid do not search
    // the catalogue again.
    lastHandledMid = currentMid;
  }
}

// Returns the catalogue's own record, not a copy, so changes made through it are seen everywhere.
// The lock here covers just the search; a caller that goes on to read or change the record should
// hold the lock itself.
std::shared_ptr<RtcSubscribingStreamInfoMS> RtcSignalChannelMS::streamInfoForUserId(
    std::optional<int64_t> userId) {
  if (!userId) return nullptr;
  StateLock lock(*this);
  for (const auto& info : remoteUserInfoList_) {
    if (info && number(info->streamId) == userId) return info;
  }
  return nullptr;
}

// Finds a user only after detectAudioOnlyFeeds has written the mid into the record, and no longer
// once unsubscribeUsers has cleared it.
std::optional<int64_t> RtcSignalChannelMS::getUserIDByMidID(const std::string& mid) {
  StateLock lock(*this);
  for (const auto& info : remoteUserInfoList_) {
    if (!info || !info->midInfoList) continue;
    for (const auto& m : *info->midInfoList) {
      if (m && present(m->mid) && text(m->mid) == mid) return number(info->streamId);
    }
  }
  return std::nullopt;
}

// Compares the ssrc as text, in the form mapSsrcToMidFromJsep stored it. Streams for which none
// has been read are passed over.
std::optional<int64_t> RtcSignalChannelMS::getUserIDBySSRC(const std::string& ssrc) {
  StateLock lock(*this);
  for (const auto& info : remoteUserInfoList_) {
    if (!info || !info->midInfoList) continue;
    for (const auto& m : *info->midInfoList) {
      if (m && present(m->ssrc) && text(m->ssrc) == ssrc) return number(info->streamId);
    }
  }
  return std::nullopt;
}

std::optional<std::string> RtcSignalChannelMS::getStreamDescByMidID(const std::string& mid) {
  StateLock lock(*this);
  for (const auto& info : remoteUserInfoList_) {
    if (!info || !info->midInfoList) continue;
    for (const auto& m : *info->midInfoList) {
      if (m && present(m->mid) && text(m->mid) == mid) {
        // The first record with this mid decides: if it has no description the search ends with no
        // result instead of going on to other records.
        if (!present(m->desc)) return std::nullopt;
        return text(m->desc);
      }
    }
  }
  return std::nullopt;
}

std::optional<int64_t> RtcSignalChannelMS::getUserIDWithHandleID(std::optional<int64_t>) {
  return std::nullopt;
}

// The caller gets its own list, but the records in it are shared with the channel.
RtcRemoteStreamList RtcSignalChannelMS::remoteUserInfoList() {
  StateLock lock(*this);
  return remoteUserInfoList_;
}

void RtcSignalChannelMS::setRemoteUserInfoList(RtcRemoteStreamList list) {
  StateLock lock(*this);
  remoteUserInfoList_ = std::move(list);
}
