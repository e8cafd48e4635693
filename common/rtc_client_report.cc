// What happens in a room, turned into callbacks to the delegate and reports to the log
// collector: room events, signalling errors, sending failures, subscribe problems, and the
// room-event, error, device and service-level reports themselves.
#include "common/rtc_client.h"
#include "common/rtc_error_info_code.h"
#include "common/rtc_log_info_reporter.h"
#include "common/rtc_report_type.h"
#include "common/rtc_room_event_errors.h"
#include "common/rtc_time_math.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/media_target.h"
#include "signal/rtc_sdk_version.h"
#include "signal/rtc_subscribing_stream_info_ms.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// The limit is exclusive: a measured delay of 400 passes, while 401 also raises a
// BAD_END_TO_END_DELAY error report.
constexpr int64_t kBadEndToEndDelayMs = 400;
// Added to the decode cost of a timing record when it is reported on its own.
constexpr uint64_t kDecodeReportMarginMs = 10;

// An absent number becomes the text "(null)", so a description keeps its shape:
// "USER_EVENT_JOINED_42" for user 42, "USER_EVENT_JOINED_(null)" when the id is not known.
std::string numberText(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : std::string("(null)");
}

// Absent both when the event carries no user record and when the record has no id; the caller
// treats the two alike.
std::optional<int64_t> eventUserId(const RtcRoomEvents& event) {
  return event.rtcRoomUserInfo ? event.rtcRoomUserInfo->userID : std::nullopt;
}

// Lengths of 200 and 350 give {"durations": [200, 350]}. An empty vector still gives an empty
// array, unlike an absent list, for which the caller leaves the whole key out.
Json::Value durations(const std::vector<int64_t>& lengths) {
  Json::Value list(Json::arrayValue);
  for (int64_t length : lengths) list.append(Json::Int64(length));
  Json::Value object(Json::objectValue);
  object["durations"] = list;
  return object;
}

// Takes a finished Json::Value so that the caller picks the integer type: signed for delays passed
// as arguments, unsigned for those from a timing record.
Json::Value duration(Json::Value value) {
  Json::Value object(Json::objectValue);
  object["duration"] = std::move(value);
  return object;
}

// The total sums the five raw costs, while the margin goes only into the separate decode entry, so
// the listed parts add up to 10 more than the total. Costs of 20, 30, 5, 25 and 8 give a duration
// of 88 and a decodeDuration of 18. A plain + on uint64_t would wrap to a small number on
// overflow, hence saturatingAdd.
Json::Value timedEndToEndDelay(const RTCSli& sli) {
  uint64_t total = 0;
  for (uint64_t cost : {sli.encodeCost, sli.etoS1Rtt, sli.s1toS2Rtt, sli.s2toERtt, sli.decodeCost})
    total = saturatingAdd(total, cost);
  Json::Value delay(Json::objectValue);
  delay["duration"] = Json::UInt64(total);
  delay["encodeDuration"] = Json::UInt64(sli.encodeCost);
  delay["e2s1RttDuration"] = Json::UInt64(sli.etoS1Rtt);
  delay["s12s2Duration"] = Json::UInt64(sli.s1toS2Rtt);
  delay["s22eRttDuration"] = Json::UInt64(sli.s2toERtt);
  delay["decodeDuration"] = Json::UInt64(saturatingAdd(sli.decodeCost, kDecodeReportMarginMs));
  return delay;
}

// Puts the body under a single key that tells the kinds of message apart, for example {"sli":
// {...}} or {"deviceInfo": {...}}.
Json::Value wrapped(const char* key, Json::Value body) {
  Json::Value message(Json::objectValue);
  message[key] = std::move(body);
  return message;
}

}  // namespace

// ---- Signalling channel notices ----

void RTCClient::onRoomEvents(std::shared_ptr<RtcRoomEvents> event) {
  ownerQueue().check();
  // The delegate is told first and is handed a null event too; only the reporting below needs a
  // real one.
  withDelegate([&](RTCClientDelegate& d) { d.didNotifyRoomEvents(*this, event); });
  if (!event) return;
  // An event that maps to an error ends here as an error report, so the switch sees only events
  // without one.
  if (auto error = errorForRoomEvent(event->rtcRoomEventType, event->byPassEventLevel)) {
    reportSessionError(error->code, error->name);
    return;
  }
  switch (event->rtcRoomEventType) {
    case RtcRoomEventTypeMediaReceiving:
      // Probing when media starts to arrive lets later error reports carry clientIp. It is skipped
      // when those reports are off or the address is already known.
      if (isEnableErrorInfoReport_ && !localIp_) probeLocalIp();
      break;
    case RtcRoomEventTypeUserJoined:
      reportRoomEventInfo("USER_EVENT_JOINED_" + numberText(eventUserId(*event)));
      break;
    case RtcRoomEventTypeRemotePublisherLeft:
      reportRoomEventInfo("USER_EVENT_LEAVING_" + numberText(eventUserId(*event)));
      break;
    case RtcRoomEventTypeLocalUnpublished:
      // The channel raises this only on the server's success reply, after it has marked the
      // own record as no longer streaming: the unpublish succeeded.
      notifyLocalUnpublishResult(true);
      break;
    default:
      break;
  }
}

void RTCClient::onSignalError(int64_t code) {
  ownerQueue().check();
  reportRoomEventInfo("SIGNAL_ERROR_" + std::to_string(code));
  withDelegate([&](RTCClientDelegate& d) { d.didError(*this, code); });
  // Only this code keeps its own number in the error report. Any other is sent under the general
  // code with the original in the text: 500 becomes code 700 with "OTHER_ERROR_500".
  if (code == RtcErrorInfoCodeUserAlreadyExist) {
    reportSessionError(RtcErrorInfoCodeUserAlreadyExist, "USR_ALREADY_EXIST");
  } else {
    reportSessionError(RtcErrorInfoCodeOtherError, "OTHER_ERROR_" + std::to_string(code));
  }
}

void RTCClient::onSendMediaFailed(int64_t type) {
  // Type 1 means audio; every other value is reported as video.
  const bool audio = type == 1;
  reportSessionError(RtcErrorInfoCodeSendingMediaFailed,
                     audio ? "AUDIO_SENDING_MEDIA_FAILED" : "VIDEO_SENDING_MEDIA_FAILED");
  reportRoomEventInfo(audio ? "SEND_AUDIO_FAILED" : "SEND_VIDEO_FAILED");
}

void RTCClient::onSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) {
  // The ids are captured by value, so the closure does not depend on the caller's vector still
  // existing when it runs.
  ownerQueue().run(*this, [userIds, subscribing](RTCClient& c) {
    for (int64_t userId : userIds) {
      // Without a channel the event is still posted, with a null user.
      auto user = c.signalingChannel_ ? c.signalingChannel_->getUserWithID(userId) : nullptr;
      c.postRoomEvent(RtcRoomEventTypeSubscribeAbnormal, user);
      // While subscribing, the event is all that is raised. Otherwise the delegate is also told,
      // after the event, to drop this user's remote tracks.
      if (subscribing) continue;
      c.withDelegate([&](RTCClientDelegate& d) {
        d.didRemoveRemoteVideoAudioTrackWithStreamID(c, "janus", userId);
      });
    }
  });
}

void RTCClient::onUnSubscribeUserAbnormal(const std::vector<int64_t>& userIds, bool subscribing) {
  (void)subscribing;
  // Unlike the subscribe case, this raises the event alone: no track removal follows, whatever the
  // flag says.
  ownerQueue().run(*this, [userIds](RTCClient& c) {
    for (int64_t userId : userIds) {
      auto user = c.signalingChannel_ ? c.signalingChannel_->getUserWithID(userId) : nullptr;
      c.postRoomEvent(RtcRoomEventTypeUnsubscribeAbnormal, user);
    }
  });
}

void RTCClient::onTranceiverStatusChanged(int64_t userId, bool video, bool audio) {
  ownerQueue().run(*this, [userId, video, audio](RTCClient& c) {
    // Each map is created on the first status only. Calling emplace() again would replace the map
    // and lose the other users' entries, whereas a repeated status for one user just overwrites
    // that user's value.
    if (!c.remoteVideoStatsDict_) c.remoteVideoStatsDict_.emplace();
    if (!c.remoteAudioStatsDict_) c.remoteAudioStatsDict_.emplace();
    (*c.remoteVideoStatsDict_)[userId] = video;
    (*c.remoteAudioStatsDict_)[userId] = audio;
  });
}

// ---- Reports ----

void RTCClient::reportRoomEventInfo(const std::string& text) {
  ownerQueue().run(*this, [text](RTCClient& c) {
    // The switch is read inside the closure, on the owner queue, so it is the value at the time of
    // reporting that counts.
    if (!c.isEnableStatsReportServer_) return;
    Json::Value event(Json::objectValue);
    event["userName"] = c.nickName_.value_or("");
    event["eventDescription"] = text;
    // The empty braces make a null Json::Value, which reportToServer does not treat as an object,
    // so no extra fields are merged.
    c.reportToServer(wrapped("roomEvent", std::move(event)), RtcReportTypeRoomEvent, {});
  });
}

void RTCClient::reportSessionError(int64_t code, const std::string& message) {
  ownerQueue().run(*this, [code, message](RTCClient& c) {
    // A session error belongs to no feed, so feedId is left out and the handle is the publisher's
    // own, read on the owner queue.
    c.reportErrorInfoWithFeedId(std::nullopt, c.publisherHandleId_, code, message, std::nullopt);
  });
}

void RTCClient::reportErrorInfoWithFeedId(std::optional<int64_t> feedId,
                                          std::optional<int64_t> handleId, int64_t code,
                                          const std::string& message,
                                          std::optional<int64_t> value) {
  ownerQueue().run(*this, [feedId, handleId, code, message, value](RTCClient& c) {
    if (!c.isEnableErrorInfoReport_) return;
    const auto sessionId = c.signalingChannel_ ? c.signalingChannel_->getSessionID() : std::nullopt;
    // The address is learnt for later reports; this one goes out without it.
    if (!c.localIp_) c.probeLocalIp();
    Json::Value extra(Json::objectValue);
    extra["version"] = rtcSdkVersion();
    extra["device"] = RtcLogInfoReporter::deviceName();
    if (c.localIp_) extra["clientIp"] = *c.localIp_;
    // The server address is found through the handle, so without a handle, or without an entry for
    // it, the report has no serverIp.
    if (handleId && c.mediaServerIpDict_) {
      auto server = c.mediaServerIpDict_->find(*handleId);
      if (server != c.mediaServerIpDict_->end()) extra["serverIp"] = server->second;
    }
    if (feedId) extra["feedId"] = Json::Int64(*feedId);
    if (sessionId) extra["sessionId"] = Json::Int64(*sessionId);
    if (handleId) extra["handleId"] = Json::Int64(*handleId);
    extra["code"] = Json::Int64(code);
    if (value) extra["value"] = Json::Int64(*value);
    // Here the message is a plain string, not a wrapped object; the details travel in extra and
    // end up beside it at the top level of the report.
    c.reportToServer(Json::Value(message), RtcReportTypeErrorInfo, extra);
  });
}

// Every report above and below ends here, where the common fields are added. Switches are the
// caller's business: this method checks none of them.
void RTCClient::reportToServer(const Json::Value& message, int64_t type, const Json::Value& extra) {
  ownerQueue().run(*this, [message, type, extra](RTCClient& c) {
    const auto roomId = c.signalingChannel_ ? c.signalingChannel_->getRoomID() : std::nullopt;
    // A report needs a room id, so anything raised before the channel knows its room is dropped,
    // not kept for later. So is a message that is neither text nor object.
    if (!roomId || !(message.isString() || message.isObject())) return;
    Json::Value report(Json::objectValue);
    report["env"] = c.qualityMonitorEnv_;
    report["appId"] = c.appId_;
    report["roomId"] = Json::Int64(*roomId);
    report["timestamp"] = Json::UInt64(currentTimeMs());
    report["userId"] = Json::Int64(c.userId_);
    report["message"] = message;
    if (extra.isObject()) {
      // Extra fields are written last and replace a common field of the same name, so a new key in
      // extra must not be called "userId" or "message", for instance.
      for (const auto& key : extra.getMemberNames()) report[key] = extra[key];
    }
    // When a sink is set it takes the place of the collector and is called directly on the owner
    // queue.
    if (c.reportSink_) {
      c.reportSink_(report, type);
      return;
    }
    // The closure owns the report and holds no reference to the client, so delivery does not
    // depend on the client's lifetime.
    platform::DispatchQueue::global()->async(
        [report = std::move(report), type] { RtcLogInfoReporter::deliveryDict(report, type); });
  });
}

void RTCClient::reportDeviceInfo() {
  ownerQueue().run(*this, [](RTCClient& c) {
    if (!c.isEnableStatsReportServer_) return;
    Json::Value info(Json::objectValue);
    info["sdkVersion"] = rtcSdkVersion();
    info["networkType"] = RtcLogInfoReporter::networkStatusString();
    info["device"] = RtcLogInfoReporter::deviceName();
    c.reportToServer(wrapped("deviceInfo", std::move(info)), RtcReportTypeDeviceInfo, {});
  });
}

void RTCClient::reportEnterFailedForUserId(int64_t userId) {
  ownerQueue().run(*this, [userId](RTCClient& c) {
    // The service-level report is posted with a weak reference, so waiting for its turn does not
    // keep the client alive.
    ownerQueue().post(c.weak_from_this(), [userId](RTCClient& client) {
      // The empty optional must be typed: a bare std::nullopt would fit both the RTCWatchSli and
      // the RTCSli overload and not compile.
      client.reportSliWithFeedId(userId, std::string("ENTER_FAILED"), std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::optional<RTCSli>());
    });
    // User 0 stands for the local publisher here; any other id is looked up among the remote
    // records.
    const auto handle = userId == 0 ? c.publisherHandleId_ : c.remoteRecordHandleId(userId);
    c.reportErrorInfoWithFeedId(userId, handle, RtcErrorInfoCodeEnterFailed, "ENTER_FAILED",
                                std::nullopt);
  });
}

void RTCClient::reportSliWithFeedId(int64_t feedId, const std::optional<std::string>& loginEvent,
                                    const std::optional<std::vector<int64_t>>& aStuck,
                                    const std::optional<std::vector<int64_t>>& vStuck,
                                    std::optional<int64_t> e2eDelay, std::optional<int64_t> ffDelay,
                                    const std::optional<RTCWatchSli>& watchSli) {
  // Without a record there is still one report, made from the plain arguments. With one, two
  // reports go out, watch first and phone second, both carrying the same login event and stuck
  // lists.
  if (!watchSli) {
    reportSliWithFeedId(feedId, loginEvent, aStuck, vStuck, e2eDelay, ffDelay,
                        std::optional<RTCSli>());
    return;
  }
  for (const RTCSli& sli : {watchSli->watch, watchSli->phone}) {
    reportSliWithFeedId(feedId, loginEvent, aStuck, vStuck, e2eDelay, ffDelay,
                        std::optional<RTCSli>(sli));
  }
}

void RTCClient::reportSliWithFeedId(int64_t feedId, const std::optional<std::string>& loginEvent,
                                    const std::optional<std::vector<int64_t>>& aStuck,
                                    const std::optional<std::vector<int64_t>>& vStuck,
                                    std::optional<int64_t> e2eDelay, std::optional<int64_t> ffDelay,
                                    const std::optional<RTCSli>& sli) {
  ownerQueue().run(*this, [=](RTCClient& c) {
    if (!c.isEnableStatsReportServer_) return;
    // A delay that is not positive was not measured.
    const std::optional<int64_t> delay =
        e2eDelay && *e2eDelay > 0 ? e2eDelay : std::optional<int64_t>();
    // This check uses the delay argument even when a timing record is present. The error report
    // needs both switches on: the statistics one tested above and the error one tested in
    // reportErrorInfoWithFeedId.
    if (delay && *delay > kBadEndToEndDelayMs) {
      c.reportErrorInfoWithFeedId(feedId, c.remoteRecordHandleId(feedId),
                                  RtcErrorInfoCodeBadEndToEndDelay, "BAD_END_TO_END_DELAY", delay);
    }
    Json::Value body(Json::objectValue);
    body["feedId"] = Json::Int64(feedId);
    // Indexing twice creates the inner object on the way: {"loginEvent": {"type":
    // "ENTER_FAILED"}}.
    if (loginEvent) body["loginEvent"]["type"] = *loginEvent;
    if (aStuck) body["astuck"] = durations(*aStuck);
    if (vStuck) body["vstuck"] = durations(*vStuck);
    // A timing record takes precedence: its own figures fill e2eDelay and ffDelay, and the
    // arguments of those names are not written.
    if (sli) {
      body["e2eDelay"] = timedEndToEndDelay(*sli);
      body["ffDelay"] = duration(Json::UInt64(sli->ffPlay));
      body["joinRoomDelay"] = duration(Json::UInt64(sli->joinRoomDelay));
      logf(Level::Info, "[sli:rpt] report %llu (%llu, %llu, %llu, %llu, %llu)",
           static_cast<unsigned long long>(sli->source),
           static_cast<unsigned long long>(sli->encodeCost),
           static_cast<unsigned long long>(sli->etoS1Rtt),
           static_cast<unsigned long long>(sli->s1toS2Rtt),
           static_cast<unsigned long long>(sli->s2toERtt),
           static_cast<unsigned long long>(sli->decodeCost));
    } else {
      if (delay) body["e2eDelay"] = duration(Json::Int64(*delay));
      // Unlike the end-to-end delay, this value is written whenever present, zero included.
      if (ffDelay) body["ffDelay"] = duration(Json::Int64(*ffDelay));
    }
    c.reportToServer(wrapped("sli", std::move(body)), RtcReportTypeServiceLevel, {});
  });
}

std::optional<int64_t> RTCClient::remoteRecordHandleId(int64_t userId) const {
  // The handle stored in the user's record comes first. The channel is asked only when there is
  // none, and not for the own id.
  if (auto record = remoteSli(userId); record && record->handleId()) return record->handleId();
  if (userId == userId_ || !signalingChannel_) return std::nullopt;
  return signalingChannel_->getHandleIDByUserID(userId);
}

// ---- Requests handed to the signalling channel ----

void RTCClient::startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                         const std::string& mixTemplate, int64_t transferMode) {
  // Without a channel the request is dropped, not queued; the same holds for the requests below.
  if (signalingChannel_) {
    signalingChannel_->startLiveServerStreaming(url, isMix, isRecording, mixTemplate, transferMode);
  }
}

void RTCClient::stopLiveServerStreaming(int64_t transferMode) {
  if (signalingChannel_) signalingChannel_->stopLiveServerStreaming(transferMode);
}

void RTCClient::startRoomMediaRelay(const std::string& destRoomName, int64_t userId,
                                    const std::optional<std::string>& token) {
  // Room relay calls go through only in multi-stream mode; otherwise they do nothing.
  if (isEnableMultiStream_ && signalingChannel_) {
    signalingChannel_->startRoomMediaRelay(destRoomName, userId, token);
  }
}

void RTCClient::stopRoomMediaRelay(const std::string& destRoomName, int64_t userId) {
  if (isEnableMultiStream_ && signalingChannel_) {
    signalingChannel_->stopRoomMediaRelay(destRoomName, userId);
  }
}

void RTCClient::stopRoomMediaRelayAll() {
  if (isEnableMultiStream_ && signalingChannel_) signalingChannel_->stopRoomMediaRelayAll();
}

RtcRoomUserList RTCClient::getMessageUserListOfRoom() {
  return signalingChannel_ ? signalingChannel_->rtcRoomUserList() : RtcRoomUserList{};
}

std::vector<int64_t> RTCClient::getStreamUserListOfRoom() {
  std::vector<int64_t> users;
  if (!signalingChannel_) return users;
  // The flag picks the source: ids of remote users from the room list, or stream ids from the
  // remote user list. Entries that are null or have no id are skipped in both.
  if (isEnableMeidaChannel_) {
    for (const auto& user : signalingChannel_->rtcRoomUserList()) {
      if (user && user->remote && user->userID) users.push_back(*user->userID);
    }
    return users;
  }
  for (const auto& stream : signalingChannel_->remoteUserInfoList()) {
    if (stream && stream->streamId) users.push_back(*stream->streamId);
  }
  return users;
}

std::optional<bool> RTCClient::enableSubscribeRemoteUserId(int64_t userId) {
  // The result always holds a value: false for id 0 and for the system screen-sharing user, true
  // for the rest.
  return userId != 0 && userId != systemScreenSharingUserId_;
}

void RTCClient::setInputGain(double gain) {
  // With no audio entry in the track map the gain is discarded, not remembered for a later track.
  auto it = mediaTrackDict_.find(kMediaTargetAudio);
  if (it == mediaTrackDict_.end()) return;
  setVolume(static_cast<float>(gain), std::dynamic_pointer_cast<RTCAudioTrack>(it->second));
}
