// The 2 s publisher statistics tick and its consumers: the raw statistics for the application,
// the communication-quality and weak-network reports and the network-quality grades.
#include <algorithm>

#include "common/rtc_client.h"
#include "common/rtc_log_info_reporter.h"
#include "common/rtc_report_type.h"
#include "native/rtc_media_channel.h"
#include "platform/log/log.h"
#include "sdk/model/rtc_room_user_info.h"

namespace {

using Level = platform::log::Level;
using platform::statsInt32;
using platform::statsInt64;

// Text that yields no number counts as 0. The integer division drops the remainder: 1999 gives 1
// and 999 gives 0.
int64_t kbps(const StatsText& bitrateText) {
  return static_cast<int64_t>(RTCBitrateTracker::bitrateStringToInt(bitrateText).value_or(0)) /
         1000;
}

// A missing side is written as "(null)", so a width of 1280 without a height gives "1280*(null)".
// The field thus stays a string in every report.
std::string resolution(const StatsText& width, const StatsText& height) {
  return width.value_or("(null)") + "*" + height.value_or("(null)");
}

}  // namespace

void RTCClient::getStats() {
  ownerQueue().run(*this, [](RTCClient& c) {
    // One timer serves both the application's statistics and the server reports, so either switch
    // is enough to start it. With both off, a timer that already runs is left as it is.
    if (!c.shouldGetStats_ && !c.isEnableStatsReportServer_) return;
    platform::log::write(Level::Info, "enable rtc engine stats info.");
    // Stops the previous timer first; otherwise a second call would leave two ticks running and
    // double every report.
    invalidateTimer(c.statsTimerQISend_);
    // The client holds the timer and the timer holds this callback, so a strong capture would keep
    // the client alive for good.
    std::weak_ptr<RTCClient> weak = c.weak_from_this();
    c.statsTimerQISend_ = RTCTimerProxy::initWithInterval(2.0, true, [weak] {
      auto client = weak.lock();
      // A tick without a publisher connection is skipped, but the timer goes on, so statistics
      // resume once a connection exists.
      if (!client || !client->publisherPeerConnection_) return;
      client->publisherPeerConnection_->statsForTrack(
          nullptr, RTCStatsOutputLevel::Debug, [weak](std::vector<RTCLegacyStatsReport> reports) {
            // The reports are moved into the task, which owns them until it runs on the owner
            // queue; the engine's callback has returned by then.
            RTCClient::ownerQueue().post(weak, [reports = std::move(reports)](RTCClient& c) {
              c.onPublisherStats(reports);
            });
          });
    });
  });
}

void RTCClient::onPublisherStats(const std::vector<RTCLegacyStatsReport>& reports) {
  // The switches are read here on the main queue, where they are set, rather than on the
  // engine's thread; the consumers still run in their fixed order.
  if (shouldGetStats_) withDelegate([&](RTCClientDelegate& d) { d.didGetStats(*this, reports); });
  // The tick runs for either switch, so each consumer checks its own conditions again here.
  if (isEnableStatsReportServer_ && settings_ && settings_->logQualityMonitor()) {
    reportQualityInfo(reports);
  }
  if (isEnableStatsReportServer_ && settings_ && settings_->logWeakNetQualityReport()) {
    reportWeakNetInfo(reports);
  }
  // The grades depend on the application's statistics switch, not on server reporting, because the
  // delegate receives them.
  if (shouldGetStats_ && isEnableNetworkQuality_) updateNetworkQuality(reports);
}

void RTCClient::reportQualityInfo(const std::vector<RTCLegacyStatsReport>& reports) {
  // Reports belong to a room, so nothing is sent before the signalling channel has a room id.
  if (!isEnableStatsReportServer_ || !signalingChannel_ || !signalingChannel_->getRoomID()) return;
  // The other consumers use the same builder. Each parses the array itself, so none relies on
  // another having run during this tick.
  statsBuilder()->parseStatsArray(reports);
  const auto stats = statsBuilder()->statsInfo();
  // Without a send bitrate the whole report is dropped, including the part about the receivers.
  if (!stats || !stats->pConnSendBitrate) return;

  Json::Value info(Json::objectValue);
  // Matches the 2.0 s interval of the timer in getStats; the two have to change together.
  info["duration"] = 2;
  info["resourceUsageInfo"]["sysCpuUsage"] = 0;
  info["resourceUsageInfo"]["appCpuUsage"] = Json::Int64(RtcLogInfoReporter::appUsedCPURatio());

  Json::Value sender(Json::objectValue);
  sender["bitrate"] = Json::Int64(kbps(stats->pConnSendBitrate));
  // The sequence is a member and lives across ticks. It is fed the sent and lost counters once per
  // report, so a report dropped above does not advance it.
  sender["packetloss"] = sendLossSequence_.next(statsInt64(stats->pVideoSendPacket),
                                                statsInt64(stats->pVideoSendPacketsLost));
  sender["fps"] = statsInt32(stats->pVideoInputFps);
  sender["cfps"] = statsInt32(stats->pVideoSendFps);
  sender["resolution"] = resolution(stats->pVideoSendWidth, stats->pVideoSendHeight);
  info["senderQualityInfo"] = sender;

  if (isEnableMultiStream_ && statsBuilderRecvDict_) {
    Json::Value receivers(Json::arrayValue);
    for (const auto& [handle, builder] : *statsBuilderRecvDict_) {
      // The publisher's own handle can appear in this table too and must not be listed as a
      // received stream.
      if (publisherHandleId_ == handle || !builder || !builder->statsInfo()) continue;
      for (const auto& [ssrc, entry] : builder->statsInfo()->statsRecvVideoDic) {
        const auto user = remoteUserIdBySsrc(ssrc);
        // Streams whose ssrc maps to no user, or to an id of zero or less, cannot be attributed
        // and are left out.
        if (!user || *user <= 0 || !entry) continue;
        Json::Value receiver(Json::objectValue);
        receiver["feedId"] = Json::Int64(*user);
        receiver["bitrate"] = Json::Int64(kbps(entry->pVideoRecvBitrate));
        // Loss is given per mille here, whereas maxReceivePacketLossPercent works in percent.
        receiver["packetloss"] = RTCLossPerMille(statsInt64(entry->pVideoRecvPacketLost),
                                                 statsInt64(entry->pVideoRecvPacket));
        receiver["fps"] = statsInt32(entry->pVideoRecvFps);
        receiver["resolution"] = resolution(entry->pVideoRecvWidth, entry->pVideoRecvHeight);
        receivers.append(receiver);
      }
    }
    // The key is omitted, not sent as an empty array, when no stream qualified.
    if (!receivers.empty()) info["receiverQualityInfoList"] = receivers;
  }
  Json::Value message(Json::objectValue);
  message["communicationQualityInfo"] = info;
  reportToServer(message, RtcReportTypeCommunicationQuality, {});
}

void RTCClient::reportWeakNetInfo(const std::vector<RTCLegacyStatsReport>& reports) {
  if (!isEnableStatsReportServer_ || !signalingChannel_ || !signalingChannel_->getRoomID()) return;
  statsBuilder()->parseStatsArray(reports);
  const auto stats = statsBuilder()->statsInfo();
  // Missing statistics stop this report, but a missing send bitrate does not, unlike in
  // reportQualityInfo; it is not read here.
  if (!stats) return;

  Json::Value send(Json::objectValue);
  send["estBw"] = Json::Int64(kbps(stats->pTargetEncBitrate));
  send["sentTargetBitRate"] = Json::Int64(kbps(stats->pAvailableSendBw));
  send["sentRtt"] = statsInt32(stats->pConnRtt);
  send["audioBps"] = Json::Int64(kbps(stats->pAudioSendBitrate));

  Json::Value received(Json::arrayValue);
  if (statsBuilderRecvDict_) {
    for (const auto& [handle, builder] : *statsBuilderRecvDict_) {
      if (publisherHandleId_ == handle || !builder) continue;
      // Either lookup may fail. The handle is still reported, with an empty feedId if the user is
      // unknown and with zero stall shares and delay if there is no record.
      const auto user = signalingChannel_->getUserIDWithHandleID(handle);
      const auto record = user ? remoteSli(*user) : nullptr;
      double vStuck = 0, aStuck = 0;
      int64_t e2eDelay = 0;
      if (record) {
        const uint64_t now = currentTimeMs();
        // The comparison comes before the subtraction because the times are unsigned: a begin
        // later than now would wrap to a huge value. Zero also skips the divisions below.
        const double elapsed =
            now > record->tsEnterBegin() ? static_cast<double>(now - record->tsEnterBegin()) : 0;
        if (elapsed > 0) {
          // Share of the time since the subscription began that was spent stalled, in percent:
          // 1500 ms of stalls in 60000 ms gives 2.5.
          vStuck = record->vStuckTotalMs() * 100.0 / elapsed;
          aStuck = record->aStuckTotalMs() * 100.0 / elapsed;
        }
        e2eDelay = record->e2eDelay();
      }
      const auto handleStats = builder->statsInfo();
      if (!handleStats || !handleStats->pConnRecvBitrate) continue;
      // One item per received video ssrc. Loss, frame rate, delays of the frame and resolution
      // come from the ssrc's entry; bitrate, stall shares and e2eDelay are taken once per handle
      // and repeat in each of its items.
      for (const auto& [ssrc, entry] : handleStats->statsRecvVideoDic) {
        if (!entry) continue;
        Json::Value item(Json::objectValue);
        item["feedId"] = user ? Json::Value(Json::Int64(*user)) : Json::Value("");
        item["bitrate"] = Json::Int64(kbps(handleStats->pConnRecvBitrate));
        item["packetloss"] = RTCLossPerMille(statsInt64(entry->pVideoRecvPacketLost),
                                             statsInt64(entry->pVideoRecvPacket));
        item["fps"] = statsInt32(entry->pVideoRecvFps);
        item["vStuck"] = vStuck;
        item["aStuck"] = aStuck;
        item["e2eDelay"] = Json::Int64(e2eDelay);
        item["downlinkDelay"] = statsInt32(entry->pVideoRecvFrameRenderDelay);
        item["framingDelay"] = statsInt32(entry->pVideoRecvFrameAssembleDelay);
        item["resolution"] = resolution(entry->pVideoRecvWidth, entry->pVideoRecvHeight);
        received.append(item);
      }
    }
  }
  Json::Value system(Json::objectValue);
  system["gatewayRtt"] = gatewayRtt();
  system["wanRtt"] = wanRtt();

  Json::Value message(Json::objectValue);
  message["sdInfo"] = send;
  // Sent even when empty, unlike the receiver list of the quality report.
  message["recvInfo"] = received;
  message["sysInfo"] = system;
  reportToServer(message, RtcReportTypeWeakNetwork, {});
}

// Takes the worst stream, not an average, so a single bad stream decides the receive grade. With
// losses of 5 in 200 and 30 in 250 packets the streams give 2 and 12, and the result is 12.
int32_t RTCClient::maxReceivePacketLossPercent() const {
  int32_t highest = 0;
  if (!statsBuilderRecvDict_) return highest;
  for (const auto& [handle, builder] : *statsBuilderRecvDict_) {
    if (publisherHandleId_ == handle || !builder || !builder->statsInfo()) continue;
    for (const auto& [ssrc, entry] : builder->statsInfo()->statsRecvVideoDic) {
      if (!entry) continue;
      const int64_t packets = statsInt64(entry->pVideoRecvPacket);
      // Streams that have not received a packet yet say nothing about loss, and would divide by
      // zero.
      if (packets <= 0) continue;
      const int64_t percent = statsInt64(entry->pVideoRecvPacketLost) * 100 / packets;
      // The lower bound is the highest value so far, so the clamp also keeps the running maximum:
      // with 12 held, 5 leaves 12, while 250 is cut to 100.
      highest = static_cast<int32_t>(std::clamp<int64_t>(percent, highest, 100));
    }
  }
  return highest;
}

void RTCClient::updateNetworkQuality(const std::vector<RTCLegacyStatsReport>& reports) {
  statsBuilder()->parseStatsArray(reports);
  const auto stats = statsBuilder()->statsInfo();
  if (!stats) return;
  // Round-trip time and jitter come from the publisher's statistics and enter both grades; only
  // the loss differs between sending and receiving.
  const int32_t rtt = statsInt32(stats->pConnRtt);
  const int32_t jitter = stats->audioJitterMs;
  const auto tx = static_cast<uint64_t>(
      RTCNetworkQualityLevel(statsBuilder()->getSendPacketsLostRate(), rtt, jitter));
  const auto rx =
      static_cast<uint64_t>(RTCNetworkQualityLevel(maxReceivePacketLossPercent(), rtt, jitter));
  // User id 0 stands for the local user in this callback; remote users are reported below under
  // their own ids.
  withDelegate([&](RTCClientDelegate& d) { d.onNetworkQuality(*this, 0, tx, rx); });
  broadcastNetworkQuality(static_cast<int64_t>(tx), static_cast<int64_t>(rx));
  if (!networkQualityList_ || !signalingChannel_) return;
  for (const auto& user : signalingChannel_->rtcRoomUserList()) {
    // Goes by the current room list, so stored grades of a user who is no longer listed are not
    // announced.
    if (!user || !user->userID || *user->userID == userId_) continue;
    for (const auto& entry : *networkQualityList_) {
      if (static_cast<int32_t>(entry.nsUserId) != static_cast<int32_t>(*user->userID)) continue;
      withDelegate([&](RTCClientDelegate& d) {
        d.onNetworkQuality(*this, static_cast<uint64_t>(*user->userID), entry.txQuality,
                           entry.rxQuality);
      });
    }
  }
}

void RTCClient::broadcastNetworkQuality(int64_t tx, int64_t rx) {
  // Grades are broadcast only with audio codec type 0. Without settings nothing is sent either.
  if (!settings_ || settings_->audioCodecType() != 0) return;
  const std::string text = RTCQualityBroadcast{userId_, tx, rx}.jsonText();
  if (isEnableMeidaChannel_) {
    // While the media channel is enabled it is the only route: if the object is missing, the text
    // is dropped and does not fall back to the data channel.
    if (mediaChannel_) mediaChannel_->broadcastUserState(text);
    return;
  }
  sendMessageByDataChannel(text, 0, false);
}

bool RTCClient::onReceivedBroadcastMessage(std::optional<int64_t> senderId,
                                           const std::string& text) {
  // The result tells whether the text was a quality broadcast, not whether its grades were kept:
  // one that keepQualityBroadcast drops still returns true, so the caller does not treat it as an
  // ordinary message.
  const auto broadcast = RTCQualityBroadcast::parse(text);
  if (!broadcast) return false;
  keepQualityBroadcast(senderId, *broadcast);
  return true;
}

void RTCClient::keepQualityBroadcast(std::optional<int64_t> senderId,
                                     const RTCQualityBroadcast& broadcast) {
  // A sender that nothing names cannot vouch for any user's grades.
  if (!senderId || !broadcast.isValidFrom(*senderId)) {
    platform::log::write(Level::Warning, "dropped a quality broadcast that does not hold");
    return;
  }
  // The list comes into being with the first accepted broadcast. Until then updateNetworkQuality
  // has no remote grades to announce.
  if (!networkQualityList_) networkQualityList_.emplace();
  bool matched = false;
  for (auto& entry : *networkQualityList_) {
    if (static_cast<int32_t>(entry.nsUserId) != static_cast<int32_t>(broadcast.userId)) continue;
    entry.txQuality = static_cast<uint64_t>(broadcast.txQuality);
    entry.rxQuality = static_cast<uint64_t>(broadcast.rxQuality);
    matched = true;
  }
  // Appended only for a user not yet in the list, so repeated broadcasts update an entry and do
  // not make the list grow.
  if (!matched) {
    networkQualityList_->push_back({broadcast.userId, static_cast<uint64_t>(broadcast.txQuality),
                                    static_cast<uint64_t>(broadcast.rxQuality)});
  }
}

// Chosen when the sender is a plain int64_t; an optional selects the overload that stores the
// grades directly on the calling thread. Wrapping the id at a call site would therefore also
// change the thread that touches the list.
bool RTCClient::onReceivedBroadcastMessage(int64_t senderId, const std::string& text) {
  const auto broadcast = RTCQualityBroadcast::parse(text);
  if (!broadcast) return false;
  // The data-channel session calls from its own thread; the text is parsed once, here.
  ownerQueue().post(weak_from_this(), [senderId, broadcast = *broadcast](RTCClient& c) {
    c.keepQualityBroadcast(senderId, broadcast);
  });
  // Returned before the posted task has checked the sender, so true means recognized, not
  // accepted.
  return true;
}
