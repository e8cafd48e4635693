// The single-message join of the data-channel mode and its reply.
#include <utility>

#include "platform/log/log.h"
#include "sdk/model/live_server_info.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/rtc_janus_transaction.h"
#include "signal/rtc_qrtc_join.h"
#include "signal/rtc_signal_channel_internal.h"
#include "signal/rtc_signal_channel_ms.h"
#include "signal/rtc_subscriber_sections.h"
#include "signal/rtc_transaction_table.h"

using platform::log::Level;

// Sends the whole join as one message. The identity is copied under the lock, the body is built
// without it, and the wait, the error handler and the table entry are all in place before the
// send, so an early answer finds them ready. processJoinedV4 takes the reply.
void RtcSignalChannelMS::joinRtcRoomV4(const std::optional<RtcSdpParserResult>& publisherFacts,
                                       const std::optional<RtcSdpParserResult>& subscriberFacts,
                                       const std::string& subscribeMode,
                                       const std::vector<int64_t>& videoSsrcs,
                                       const std::vector<int64_t>& audioSsrcs,
                                       const std::vector<int64_t>& flexfecSsrcs,
                                       bool screenShareing) {
  // Without the publisher's facts no wait is started and nothing is sent.
  if (!publisherFacts) return;
  QrtcJoinIdentity identity;
  {
    StateLock lock(*this);
    identity.appId = appId_;
    identity.roomName = roomName_;
    identity.userId = userId_;
    identity.display = nickName_;
    identity.token = tokenStr_;
    identity.mediaServerIp = janusIp_;
    identity.sdkTag = settings_ ? settings_->sdkVersion() : rtcSdkVersion();
    identity.audioCodec = settings_ ? settings_->audioCodecName() : "";
    identity.keyExchangeMethod = keyExchangeMethod_;
    if (roomTransInfo_) identity.roomRtmp = roomTransInfo_->getSignalInfo();
    if (anchorTransInfo_) identity.anchorRtmp = anchorTransInfo_->getSignalInfo();
    identity.windowIdInBypass = windowIdInBypass_;
    const RtcLocalMediaKinds kinds = rtcLocalMediaKinds(settings_.get());
    identity.hasAudio = kinds.audio;
    identity.hasVideo = kinds.video;
  }
  QrtcJoinStreams streams{*publisherFacts, subscriberFacts, subscribeMode, videoSsrcs,
                          audioSsrcs,      flexfecSsrcs,    screenShareing};
  Json::Value body = buildQrtcJoinBody(identity, streams);
  Json::Value info(Json::objectValue);
  info["version"] = "qrtc_v4";

  auto transaction = RtcJanusTransaction::initWithQrtc("qrtc_join");
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  // The callbacks hold the channel weakly: the channel owns the wait and the table, so a strong
  // reference would let a pending join keep the channel alive.
  const uint64_t wait = loginReply_.begin(signal_internal::kReplyTimeoutSeconds, [weak] {
    if (auto self = weak.lock()) self->loginFailed("no join reply in time");
  });
  transaction->setError([weak, wait](std::optional<int64_t>, std::optional<std::string>) {
    auto self = weak.lock();
    // Only a refusal that ends this very wait fails the log-in; after a timeout or an accepted
    // reply it changes nothing.
    if (self && self->loginReply_.end(wait)) self->loginFailed("join refused by the server");
    return int64_t(0);
  });
  {
    StateLock lock(*this);
    // Kept so that forgetLoginTransaction can drop the entry when the join fails.
    loginTid_ = transaction->tid();
  }
  transDict_->add(transaction);
  if (sendTransaction(transaction, body, info)) return;
  // An unsent join gets no answer, so both preparations are undone; a wait left running would
  // report a failed log-in ten seconds later.
  transDict_->remove(transaction->tid());
  loginReply_.end(wait);
  platform::log::write(Level::Warning, "join dropped: the signal channel is not open");
}

// Takes a reply only while a join is waiting, so a repeated one, or one that comes after the
// timeout, cannot overwrite the ids of the session.
void RtcSignalChannelMS::processJoinedV4(const std::string& kind, const Json::Value& message) {
  (void)kind;
  if (!loginReply_.end()) {
    platform::log::write(Level::Warning, "join reply ignored: no join is waiting");
    return;
  }
  int64_t method;
  {
    StateLock lock(*this);
    method = keyExchangeMethod_;
  }
  std::string error;
  std::optional<QrtcJoinedReply> reply = readQrtcJoined(message, method, &error);
  if (!reply) {
    // The wait has already ended above, so no timeout will report this failure; it has to be
    // reported here.
    loginFailed("a join reply that cannot be used: " + error);
    return;
  }
  applyJoined(*reply);
}

// Stores the ids before any delegate call, so a delegate that asks for the room or session id gets
// the new one. Each side of the reply is optional and is announced only when present.
void RtcSignalChannelMS::applyJoined(const QrtcJoinedReply& reply) {
  int64_t userId;
  std::string nick;
  {
    StateLock lock(*this);
    roomId_ = reply.roomId;
    sessionId_ = reply.sessionId;
    handleIdPublisher_ = reply.publisherHandle;
    handleIdSubScriber_ = reply.subscriberHandle;
    userId = userId_;
    nick = nickName_;
  }
  if (reply.publisher) {
    allocRoomUserInfo(userId, nick, false, false);
    QrtcJoinedSide side = *reply.publisher;
    // Both publisher calls travel in one posted task, which keeps their order. callDelegate below
    // does not go through the main queue but runs on this thread.
    postToDelegate([side](RtcSignalChannelDelegate& d) {
      d.onPublisherJoined(side.handleId);
      d.onMockRemoteSdp(1, side.handleId, side.params);
    });
  }
  if (reply.subscriber) {
    QrtcJoinedSide side = *reply.subscriber;
    callDelegate(
        [side](RtcSignalChannelDelegate& d) { d.onMockRemoteSdp(3, side.handleId, side.params); });
  }
  callDelegate([reply](RtcSignalChannelDelegate& d) {
    d.onSetRoomBaseData(reply.roomId, reply.publisherHandle, reply.subscriberHandle);
  });
  std::shared_ptr<RtcRoomUserInfo> local = getUserWithID(userId);
  if (!local) return;
  // With session 5, publisher 7, no subscriber and no server address this gives "session:5,
  // publisher:7, subscriber:(null), server:(null)".
  local->attribute = "session:" + signal_internal::numberText(reply.sessionId) +
                     ", publisher:" + signal_internal::numberText(reply.publisherHandle) +
                     ", subscriber:" + signal_internal::numberText(reply.subscriberHandle) +
                     ", server:" + (reply.mediaServerIp.empty() ? "(null)" : reply.mediaServerIp);
  raiseRoomEvent(RtcRoomEventTypeLocalJoined, local);
  // The second event carries its own copy, so a change to one object does not show in the other.
  raiseRoomEvent(RtcRoomEventTypeLocalJoinedCopy, std::make_shared<RtcRoomUserInfo>(local->copy()));
  platform::log::logf(Level::Info, "[ravo] %s",
                      signal_internal::forLog(local->attribute.value_or("")).c_str());
}
