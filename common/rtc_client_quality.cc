// Quality monitoring of the session client: the service-level records of the published and the
// received streams, the renderer and audio-device hooks that feed them, and the network-down
// state of every remote user whose video is received.
#include <algorithm>
#include <limits>

#include "common/rtc_client.h"
#include "common/rtc_error_info_code.h"
#include "common/rtc_time_math.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// The check in isFirstFrameReceived is strict: a first frame after exactly 3500 ms is not reported
// as slow, one after 3501 ms is.
constexpr uint64_t kFirstFrameLimitMs = 3500;

// Clamps before the cast, because a value above the int64_t maximum would otherwise come out
// negative in a report.
int64_t millisAsInt64(uint64_t ms) {
  return static_cast<int64_t>(std::min<uint64_t>(ms, std::numeric_limits<int64_t>::max()));
}

// Keeps "no list" apart from "empty list": nullopt stays nullopt and an empty vector stays an
// empty vector. The order of the lengths is preserved.
std::optional<std::vector<int64_t>> signedLengths(const std::optional<std::vector<uint64_t>>& in) {
  if (!in) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(in->size());
  for (uint64_t ms : *in) out.push_back(millisAsInt64(ms));
  return out;
}

}  // namespace

// ---- Records ----

std::shared_ptr<SLIStreamInfo> RTCClient::remoteSli(int64_t userId) const {
  // The map itself may be absent. A missing map, an unknown user and a null entry all give null,
  // so callers need a single check.
  if (!statsSLIRemote_) return nullptr;
  auto it = statsSLIRemote_->find(userId);
  return it == statsSLIRemote_->end() ? nullptr : it->second;
}

// The record gets a weak reference to the client. The client holds its records, so a strong one
// would form a cycle that keeps both alive. Storing the record and starting its timer are left to
// the caller.
std::shared_ptr<SLIStreamInfo> RTCClient::newSli(int64_t userId) {
  auto record = SLIStreamInfo::initWithReporter(weak_from_this());
  record->setMultistream(isEnableMultiStream_);
  record->setUserId(userId);
  return record;
}

void RTCClient::startPublishSli() {
  if (!isEnableStatsReportServer_) return;
  // The record of an earlier publish is released before its pointer is overwritten, since nothing
  // here could reach it afterwards.
  if (statsSLIPush_) statsSLIPush_->releaseInfo();
  statsSLIPush_ = newSli(userId_);
  statsSLIPush_->initStatsTimer();
}

// Opens a new record for each subscription, so a repeated subscribe does not carry stalls and
// times over from the previous one. The peer connection is filled in separately by
// attachRemoteSli.
void RTCClient::onSubscribeStart(int64_t userId) {
  ownerQueue().run(*this, [userId](RTCClient& c) {
    if (!c.isEnableStatsReportServer_ || !c.statsSLIRemote_) return;
    c.releaseRemoteSli(userId);
    auto record = c.newSli(userId);
    (*c.statsSLIRemote_)[userId] = record;
    // The timer starts once the record is in the map, so remoteSli already finds the record while
    // the timer runs.
    record->initStatsTimer();
  });
}

void RTCClient::attachRemoteSli(int64_t userId,
                                const std::shared_ptr<RTCPeerConnection>& connection) {
  auto record = remoteSli(userId);
  // A record accepts a connection once. Later calls return here and leave the first handle id and
  // enter-end time untouched; only a new record from onSubscribeStart can take another connection.
  if (!record || !signalingChannel_ || record->peerConnection()) return;
  record->setPeerConnection(connection);
  record->setStatsBuilder(std::make_shared<RTCStatsBuilder>());
  record->setHandleId(signalingChannel_->getHandleIDByUserID(userId));
  record->setTsEnterEnd(currentTimeMs());
  if (!record->watchSli()) record->setWatchSli(std::make_shared<RTCWatchSli>());
}

// Erasing drops just the map's pointer, and someone else may still hold the record, hence the
// explicit releaseInfo first. An unknown user is a no-op, which lets several steps of one
// departure call this for the same user.
void RTCClient::releaseRemoteSli(int64_t userId) {
  if (!statsSLIRemote_) return;
  auto it = statsSLIRemote_->find(userId);
  if (it == statsSLIRemote_->end()) return;
  if (it->second) it->second->releaseInfo();
  statsSLIRemote_->erase(it);
}

// After this the user has no state, so the next level routed for them by routeNetworkDownLevel
// starts from a new one.
void RTCClient::resetNetDownState(int64_t userId) {
  if (!userIdNetDownStateMap_) return;
  auto it = userIdNetDownStateMap_->find(userId);
  if (it == userIdNetDownStateMap_->end()) return;
  if (it->second) it->second->reset();
  userIdNetDownStateMap_->erase(it);
}

void RTCClient::releaseQualityState() {
  if (userIdNetDownStateMap_) {
    for (auto& [user, state] : *userIdNetDownStateMap_) {
      if (state) state->reset();
    }
    // The map itself goes away here, not just its entries. routeNetworkDownLevel does not create
    // it, so levels that arrive later are ignored.
    userIdNetDownStateMap_.reset();
  }
  if (statsSLIRemote_) {
    for (auto& [user, record] : *statsSLIRemote_) {
      if (record) record->releaseInfo();
    }
    // Unlike the network-down map, this one is emptied but kept, so onSubscribeStart can still add
    // records to it.
    statsSLIRemote_->clear();
  }
  if (statsSLIPush_) statsSLIPush_->releaseInfo();
}

// ---- What the records find ----

void RTCClient::sliStreamInfo(SLIStreamInfo& record, int64_t code, const std::string& message,
                              std::optional<int64_t> value) {
  // User and handle both come from the record, which ties the event to the stream it was measured
  // on. The handle is set in attachRemoteSli.
  reportErrorInfoWithFeedId(record.userId(), record.handleId(), code, message, value);
}

void RTCClient::sliStreamInfo(SLIStreamInfo& record, const std::optional<std::string>& loginEvent) {
  std::optional<int64_t> ffDelay;
  // Zero means that no frame has arrived yet; the delay is then left empty instead of being
  // computed from a time that does not exist.
  if (record.tsFirstFrameRec() != 0) {
    ffDelay = millisAsInt64(elapsedMs(record.tsFirstFrameRec(), record.tsEnterBegin()));
  }
  std::optional<RTCWatchSli> watch;
  // The watch data is copied into the report, and only when its source is non-zero; otherwise the
  // report carries none.
  if (record.watchSli() && record.watchSli()->source != 0) watch = *record.watchSli();
  reportSliWithFeedId(record.userId(), loginEvent, signedLengths(record.aStuck()),
                      signedLengths(record.vStuck()), record.e2eDelay(), ffDelay, watch);
}

// ---- Renderer and audio-device hooks ----

void RTCClient::isFirstFrameReceived(int64_t userId) {
  // Posted, so that the record is read and changed on the owner queue whatever thread the renderer
  // calls from. The weak reference keeps a waiting task from prolonging the client's life.
  ownerQueue().post(weak_from_this(), [userId](RTCClient& c) {
    logf(Level::Info, "[RTC] first frame received with user:%ld", static_cast<long>(userId));
    if (auto record = c.remoteSli(userId)) {
      const uint64_t sinceEnter = record->recordFirstFrameReceived();
      if (sinceEnter > kFirstFrameLimitMs) {
        c.sliStreamInfo(*record, RtcErrorInfoCodeBadFirstFrameTime, "BAD_FIRST_FRAME_TIME",
                        static_cast<int64_t>(sinceEnter));
      }
      // Without a signalling channel the room event still goes out, with a null user.
      auto user = c.signalingChannel_ ? c.signalingChannel_->getUserWithID(userId) : nullptr;
      c.postRoomEvent(RtcRoomEventTypeFirstRemoteVideoFrame, user);
    }
    // Placed outside the record check: the delegate hears of the render step even when the user
    // has no record, for instance because server reporting was off at subscribe time.
    c.withDelegate(
        [&](RTCClientDelegate& d) { d.didNotifyRenderStepEvent(c, RtcRenderStepRender); });
  });
}

// Only opens the pause. Its length is known when isVideoReceivedPauseStop closes it, so the
// VIDEO_STUCK event is sent from there.
void RTCClient::isVideoReceivedPauseStart(int64_t userId) {
  ownerQueue().post(weak_from_this(), [userId](RTCClient& c) {
    if (auto record = c.remoteSli(userId)) record->recordVideoPauseStart();
  });
}

void RTCClient::isVideoReceivedPauseStop(int64_t userId) {
  ownerQueue().post(weak_from_this(), [userId](RTCClient& c) {
    auto record = c.remoteSli(userId);
    if (!record) return;
    // Reported also when too short to be recorded as a stall.
    if (const uint64_t length = record->recordVideoPauseStop()) {
      c.sliStreamInfo(*record, RtcErrorInfoCodeVideoStuck, "VIDEO_STUCK",
                      static_cast<int64_t>(length));
    }
  });
}

// The hook names no user, so the pause is booked on the record of every received stream.
void RTCClient::isAudioPlayPauseStart() {
  ownerQueue().post(weak_from_this(), [](RTCClient& c) {
    if (!c.statsSLIRemote_) return;
    for (auto& [user, record] : *c.statsSLIRemote_) record->recordAudioPauseStart();
  });
}

void RTCClient::isAudioPlayPauseStop() {
  ownerQueue().post(weak_from_this(), [](RTCClient& c) {
    if (!c.statsSLIRemote_) return;
    for (const auto& [user, record] : *c.statsSLIRemote_) {
      // A zero start means that no pause is open on this record. A user who subscribed after the
      // pause began is therefore passed over instead of being charged for it.
      if (record->tsAudioPlayPauseStart() == 0) continue;
      if (const uint64_t length = record->recordAudioPauseStop()) {
        c.sliStreamInfo(*record, RtcErrorInfoCodeAudioStuck, "AUDIO_STUCK",
                        static_cast<int64_t>(length));
      }
    }
  });
}

// ---- Network-down states ----

void RTCClient::routeNetworkDownLevel(const std::string& ssrc, int32_t level) {
  if (!userIdNetDownStateMap_) return;
  const std::optional<int64_t> user = remoteUserIdBySsrc(ssrc);
  if (!user) return;
  // Indexing adds a null entry for a user seen for the first time, and the next line fills it.
  // Several ssrcs of one user share the same state.
  auto& state = (*userIdNetDownStateMap_)[*user];
  if (!state) state = RTCNetworkDownState::initWithUserId(*user, weak_from_this());
  // The state may call back into the client, which may drop it: hold it for the step.
  auto held = state;
  held->routeState(level);
}

void RTCClient::onNetworkDownStateChanged(int64_t userId, int32_t netDownState,
                                          int32_t demoteState) {
  // With the setting off, neither the play state changes nor an event is posted.
  if (!settings_ || !settings_->isVideoPullDemote()) return;
  // Demote stops the user's video and restore resumes it. Any other value leaves playback alone,
  // but the event below is still posted.
  if (demoteState == RTCNetworkDownState::kDemote) setRemoteVideoPlayState(false, userId);
  if (demoteState == RTCNetworkDownState::kRestore) setRemoteVideoPlayState(true, userId);
  // The event carries a copy: the attribute the server sent for the user stays as it was.
  auto listed = signalingChannel_ ? signalingChannel_->getUserWithID(userId) : nullptr;
  auto user = listed ? std::make_shared<RtcRoomUserInfo>(listed->copy())
                     : std::make_shared<RtcRoomUserInfo>(userId, std::nullopt);
  // The attribute joins the two states with a dash: netDownState 1 and demoteState 2 give "1-2".
  user->attribute = std::to_string(netDownState) + "-" + std::to_string(demoteState);
  postRoomEvent(RtcRoomEventTypeNetworkDown, user);
}
