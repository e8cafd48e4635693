// Remote users of the session client: tracks that arrive, publishers that leave or unpublish,
// subscriber handles that are given up, and the few data-channel callbacks that concern them.
#include "common/rtc_client.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_message_info.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/media_target.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// The delegate calls here that are made per user share this stream id, so the user id is what
// tells the streams apart. onLeaving by handle passes the stream id of its connection record
// instead.
constexpr const char* kRemoteStreamId = "janus";

std::string numberText(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string("(null)");
}

// Only an exact match selects the screen target; any other name, or none at all, falls back to the
// ordinary video target.
std::string targetForName(const std::optional<std::string>& name) {
  return name == kMediaTargetVideoScreen ? kMediaTargetVideoScreen : kMediaTargetVideo;
}

// Wraps a single user in the list form that the stream notifications take.
MidInfoList oneStream(int64_t userId, std::optional<std::string> desc) {
  auto info = std::make_shared<MidInfo>();
  info->feedId = userId;
  info->desc = std::move(desc);
  return {info};
}

}  // namespace

// Announces the user's audio with a null track, so a delegate has to go by the user id and must
// not use the track.
void RTCClient::onReceivingAudioOnlyStream(int64_t userId) {
  ownerQueue().post(weak_from_this(), [userId](RTCClient& client) {
    client.withDelegate([&](RTCClientDelegate& d) {
      d.didReceiveRemoteAudioTrack(client, nullptr, kRemoteStreamId, userId, std::nullopt);
    });
  });
}

void RTCClient::onRemotePublishStateChange(int64_t type, int64_t userId, bool streaming) {
  ownerQueue().run(*this, [type, userId, streaming](RTCClient& c) {
    // Type 1 selects the video table; every other value lands in the audio table.
    auto& table = type == 1 ? c.remoteVideoStatsDict_ : c.remoteAudioStatsDict_;
    if (table) (*table)[userId] = streaming;
  });
  // The delegate is told only when a stream stops, even if the table above does not exist.
  if (!streaming)
    withDelegate([&](RTCClientDelegate& d) { d.updateSubscribedUsers(*this, userId); });
}

// Leaving is a removal with notification; the overload without a feed id tears down the connection
// itself.
void RTCClient::onLeaving(std::optional<int64_t> handleId, int64_t feedId) {
  removeRemoteUser(handleId, feedId, true);
}

void RTCClient::removeRemoteUser(std::optional<int64_t> handleId, int64_t userId, bool notify) {
  // The facade hears of the removal on the caller's thread, before anything else.
  if (notify) {
    withDelegate([&](RTCClientDelegate& d) {
      d.didRemoveRemoteVideoAudioTrackWithStreamID(*this, kRemoteStreamId, userId);
    });
  }
  ownerQueue().run(*this, [handleId, userId, notify](RTCClient& c) {
    // With the media channel enabled, the audio level stays in its table here and no
    // STOP_SUBSCRIBE event is reported from this step.
    if (!c.isEnableMeidaChannel_) {
      c.audioLevelsDict_.erase(userId);
      if (c.isEnableStatsReportServer_) {
        c.reportRoomEventInfo("STOP_SUBSCRIBE_" + std::to_string(userId));
      }
    }
    c.resetNetDownState(userId);
    // A departed user's record would otherwise keep ticking and reporting for the session.
    c.releaseRemoteSli(userId);
    // The user's tracks were reported removed: its audio track must not be kept (nor have its
    // volume set) after that.
    if (notify) c.audioTrackList_.erase(userId);
    // With multi-stream on, the connection behind the handle stays open. onRemoveRemoteUser passes
    // the same subscriber handle for every user, so closing it for one would cut off the others.
    if (!c.isEnableMultiStream_) {
      c.notifyRemoteStreamsUnsubscribed(oneStream(userId, std::nullopt), true);
      c.onLeaving(handleId);
    }
  });
}

// Tears down everything kept under one subscriber handle: the connection, its timers, its
// statistics builder and, if the handle maps to a user, that user's entries.
void RTCClient::onLeaving(std::optional<int64_t> handleId) {
  if (!handleId) return;
  ownerQueue().run(*this, [handle = *handleId](RTCClient& c) {
    // A handle without a connection record ends here, before any delegate call or clean-up.
    auto record = c.janusConnectionForHandleId(handle);
    if (!record) return;
    // Looked up once, up front, since the per-user tables below are keyed by it. If it stays
    // empty, the delegate gets id 0 and those tables are left alone.
    std::optional<int64_t> user;
    if (c.signalingChannel_) user = c.signalingChannel_->getUserIDWithHandleID(handle);
    c.withDelegate([&](RTCClientDelegate& d) {
      d.didRemoveRemoteVideoAudioTrackWithStreamID(c, record->streamID.value_or(""),
                                                   user.value_or(0));
    });
    // Closed only after the delegate has heard of the removal, so it can let go of the tracks
    // while the connection is still open.
    record->closeConnection();
    if (c.isEnableStatsReportServer_) c.reportRoomEventInfo("STOP_SUBSCRIBE_" + numberText(user));
    // The timer is stopped before its entry is erased, because the handle no longer leads to it
    // afterwards.
    invalidateTimerIn(c.audioLevelTimer_, handle);
    c.audioLevelTimer_.erase(handle);
    c.peerConnectionDict_.erase(handle);
    if (user) {
      c.audioLevelsDict_.erase(*user);
      if (c.remoteAudioStatsDict_) c.remoteAudioStatsDict_->erase(*user);
      if (c.remoteVideoStatsDict_) c.remoteVideoStatsDict_->erase(*user);
      c.audioTrackList_.erase(*user);
    }
    if (c.statsTimerQIRecvDict_) {
      invalidateTimerIn(*c.statsTimerQIRecvDict_, handle);
      c.statsTimerQIRecvDict_->erase(handle);
      // The network-down poll sits in the same timer table under a key of its own. Erasing the
      // handle's entry alone would leave that poll running, so its key is looked up, used and then
      // erased last.
      if (auto poll = c.networkDownPollKeys_.find(handle); poll != c.networkDownPollKeys_.end()) {
        invalidateTimerIn(*c.statsTimerQIRecvDict_, poll->second);
        c.statsTimerQIRecvDict_->erase(poll->second);
        c.networkDownPollKeys_.erase(poll);
      }
    }
    if (c.statsBuilderRecvDict_) c.statsBuilderRecvDict_->erase(handle);
    if (user) c.releaseRemoteSli(*user);
  });
}

void RTCClient::postRoomEvent(int64_t type, std::shared_ptr<RtcRoomUserInfo> userInfo) {
  onRoomEvents(std::make_shared<RtcRoomEvents>(type, std::move(userInfo)));
}

// Derives the local address from the publisher's statistics. The answer comes later, and localIp_
// keeps its old value whenever a check below fails.
void RTCClient::probeLocalIp() {
  if (!publisherPeerConnection_) return;
  std::weak_ptr<RTCClient> weak = weak_from_this();
  publisherPeerConnection_->statsForTrack(
      nullptr, RTCStatsOutputLevel::Debug, [weak](std::vector<RTCLegacyStatsReport> reports) {
        // Arrives on the engine's thread; the address is kept on the main queue.
        if (weak.expired()) return;
        // Uses a builder of its own: the shared one is parsed on the owner queue by the statistics
        // tick, while this callback runs on the engine's thread.
        auto builder = RTCStatsBuilder::builderWithArray(reports);
        if (!builder || builder->statsString().empty()) return;
        auto info = builder->statsInfo();
        if (!info || !info->pLocalAddress) return;
        const std::string& address = *info->pLocalAddress;
        const size_t colon = address.find(':');
        // Accepts only text with exactly one colon, as in host:port, and keeps the part before it.
        // An IPv6 address has several colons and is skipped.
        if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) return;
        std::string ip = address.substr(0, colon);
        ownerQueue().post(weak, [ip = std::move(ip)](RTCClient& client) { client.localIp_ = ip; });
      });
}

// ---- Data-channel session callbacks ----

void RTCClient::onReceiveRemoteTrack(int64_t userId, int64_t streamType,
                                     const std::string& nickName,
                                     std::shared_ptr<RTCMediaStreamTrack> track) {
  // No answer about the user counts as permission; only an explicit false refuses the track.
  if (!track || !enableSubscribeRemoteUserId(userId).value_or(true)) return;
  // A non-zero stream type is handled as video; zero is audio and goes to the end of the method.
  if (streamType != 0) {
    ownerQueue().post(weak_from_this(), [userId, nickName, track](RTCClient& c) {
      // Checked inside the task, because the user may have left between the callback and its turn
      // on the queue. No record is then opened for someone already gone.
      auto user = c.signalingChannel_ ? c.signalingChannel_->getUserWithID(userId) : nullptr;
      if (!user) {
        logf(Level::Info, "[ravo] onReceiveRemoteTrack userId:%ld already removed",
             static_cast<long>(userId));
        return;
      }
      logf(Level::Info, "[ravo] onReceiveRemoteTrack userId:%ld, nickName:%s",
           static_cast<long>(userId), nickName.c_str());
      // Comes before the delegate receives the track: rendering can begin from then on, and
      // isFirstFrameReceived needs the record to time the first frame.
      c.onSubscribeStart(userId);
      const std::string target = targetForName(nickName);
      auto video = std::dynamic_pointer_cast<RTCVideoTrack>(track);
      c.withDelegate([&](RTCClientDelegate& d) {
        d.didReceiveRemoteVideoTrack(c, video, kRemoteStreamId, target, userId, std::nullopt);
      });
      c.notifyRemoteStreams(oneStream(userId, target), true, true);
    });
    return;
  }
  auto audio = std::dynamic_pointer_cast<RTCAudioTrack>(track);
  if (!audio) return;
  // An audio track is only stored, without a delegate call. removeRemoteUser drops it again when
  // it notifies.
  ownerQueue().run(*this, [userId, audio](RTCClient& c) { c.audioTrackList_[userId] = audio; });
}

// Serves both an unpublish and a departure; isLeaving tells them apart, and isSubscribed decides
// whether the application hears that the streams are gone.
void RTCClient::onRemoveRemoteUser(int64_t userId, const std::optional<std::string>& nickName,
                                   bool isSubscribed, bool isLeaving) {
  auto user = signalingChannel_ ? signalingChannel_->getUserWithID(userId) : nullptr;
  if (!user) {
    logf(Level::Info, "[ravo] remote userId:%ld already removed", static_cast<long>(userId));
    return;
  }
  // Taken off the list first, so a repeated callback for the same departure ends at the check
  // above. The channel is known to exist here, since the user was found through it.
  if (isLeaving) signalingChannel_->removeUserInfo(user);
  removeRemoteUser(subscriberHandleId_, userId, isSubscribed);
  if (isSubscribed)
    notifyRemoteStreamsUnsubscribed(oneStream(userId, targetForName(nickName)), true);
  // After a mere unpublish the user is still in the room, so no user-left event follows.
  if (!isLeaving) return;
  ownerQueue().post(weak_from_this(), [userId, nickName, isSubscribed](RTCClient& c) {
    logf(Level::Info, "[ravo] leaving userId:%ld, nickName:%s", static_cast<long>(userId),
         nickName ? nickName->c_str() : "(null)");
    if (isSubscribed) c.releaseRemoteSli(userId);
    c.audioLevelsDict_.erase(userId);
    // Built from the id and name passed in, because the user is no longer in the signalling
    // channel's list by now.
    c.onRoomEvents(std::make_shared<RtcRoomEvents>(
        RtcRoomEventTypeUserLeft, std::make_shared<RtcRoomUserInfo>(userId, nickName)));
  });
}

// Builds the event from the id and the new name alone; the user entry in the signalling channel is
// not changed here.
void RTCClient::onUpdateEvent(int64_t userId, const std::string& nickName) {
  ownerQueue().post(weak_from_this(), [userId, nickName](RTCClient& c) {
    c.onRoomEvents(std::make_shared<RtcRoomEvents>(
        RtcRoomEventTypeUserUpdated, std::make_shared<RtcRoomUserInfo>(userId, nickName)));
  });
}

void RTCClient::notifyRemotePublishResult(bool result, int64_t userId) {
  withDelegate([&](RTCClientDelegate& d) { d.didRemotePublishStream(*this, result, userId); });
}

void RTCClient::didNotifyMessageArrival(std::shared_ptr<RtcMessageInfo> message) {
  withDelegate([&](RTCClientDelegate& d) { d.didNotifyMessageArrival(*this, message); });
}

void RTCClient::onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) {
  ownerQueue().post(weak_from_this(), [levels](RTCClient& c) {
    // Only the users in this batch are updated; the others keep their last level until they are
    // removed.
    for (const auto& level : levels) c.audioLevelsDict_[level.userId] = level.volumeLevel;
  });
}

// Maps direction and type to a member pointer, so that the getter and the setter share one table.
// It touches no channel and needs no lock; its callers lock before they use the result.
RTCClient::DataChannelMember RTCClient::dataChannelMember(int64_t direction, int64_t type) {
  // Every non-zero direction leads to the one subscriber channel, whatever the type.
  if (direction != 0) return &RTCClient::dcSubInnerCtrl_;
  switch (type) {
    case 0:
      return &RTCClient::dcPubClientP2P_;
    case 1:
      return &RTCClient::dcPubClientBroadcast_;
    case 2:
      return &RTCClient::dcPubClientUBroadcast_;
    case 3:
      return &RTCClient::dcPubInnerBroadcast_;
    case 4:
      return &RTCClient::dcPubInnerCtrl_;
    case 5:
      return &RTCClient::dcPubInnerP2P_;
    default:
      return nullptr;
  }
}

std::shared_ptr<RTCDataChannel> RTCClient::dataChannelForMessage(int64_t direction,
                                                                 int64_t type) const {
  const DataChannelMember member = dataChannelMember(direction, type);
  if (!member) return nullptr;
  std::lock_guard<std::mutex> lock(dataChannelsMutex_);
  // Returns a shared pointer copied under the lock, so the channel stays alive for the caller even
  // if setDataChannelForMessage replaces it meanwhile.
  return this->*member;
}

void RTCClient::setDataChannelForMessage(int64_t direction, int64_t type,
                                         std::shared_ptr<RTCDataChannel> channel) {
  const DataChannelMember member = dataChannelMember(direction, type);
  // An unknown type is ignored, and the channel passed in is not stored. A null channel for a
  // known type empties its slot.
  if (!member) return;
  std::lock_guard<std::mutex> lock(dataChannelsMutex_);
  this->*member = std::move(channel);
}

void RTCClient::onSendMessage(int64_t direction, int64_t type, const std::string& message) {
  // The lock is already released when the data is sent, so a slow send does not block other users
  // of the channels. With no channel for the pair the message is dropped without notice to the
  // caller.
  if (auto channel = dataChannelForMessage(direction, type)) {
    channel->sendData(RTCDataBuffer(message, true));
  }
}
