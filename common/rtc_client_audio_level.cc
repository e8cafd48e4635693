// Audio-level indication of the session client: per-connection polls of the engine's
// statistics for the microphone's input level and each received stream's output level, the
// table of the latest level per user, and the timer that hands the table to the delegate.
#include <algorithm>

#include "common/rtc_client.h"
#include "sdk/model/rtc_room_audio_level.h"
#include "sdk/model/rtc_room_user_info.h"

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Tells an absent value from an empty one: a missing name gives nullopt, while an entry with empty
// text is returned as it is.
std::optional<std::string> valueOf(const RTCLegacyStatsReport& report, const char* name) {
  auto it = report.values().find(name);
  if (it == report.values().end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Two kinds of timer work together: a poll per connection fills audioLevelsDict_, and
// audioVITimer_ reads that table out to the delegate. Enabling again with an unchanged interval
// leaves a running delegate timer alone.
void RTCClient::enableAudioVolumeIndication(bool enable, int32_t intervalMs) {
  if (!enable) {
    stopAudioVolumeIndicationTimer();
    audioLevelEnable_ = false;
    invalidateAudioLevelTimers();
    return;
  }
  const int32_t interval = std::max(intervalMs, kMinAudioVIIntervalMs);
  // A changed interval must drop the running timer first, because startAudioVolumeIndicationTimer
  // returns at once while one exists and the old period would stay.
  if (interval != audioVIInterval_) {
    audioVIInterval_ = interval;
    stopAudioVolumeIndicationTimer();
  }
  startAudioVolumeIndicationTimer();
  // The flag has to be set before the polls are started, since startAudioLevelTimers does nothing
  // while it is false.
  audioLevelEnable_ = true;
  startAudioLevelTimers();
}

void RTCClient::startAudioVolumeIndicationTimer() {
  if (audioVITimer_) return;
  std::weak_ptr<RTCClient> weak = weak_from_this();
  // Dividing by 1000.0 keeps the fraction: 300 ms becomes 0.3 s, where integer division would give
  // 0. The client is captured weakly, so the repeating timer does not keep it alive.
  audioVITimer_ = RTCTimerProxy::initWithInterval(audioVIInterval_ / 1000.0, true, [weak] {
    ownerQueue().post(weak, [](RTCClient& c) {
      // Without a signalling channel the delegate is still notified, with an empty list.
      c.notifyAudioLevels(
          c.getRemoteAudioLevels().value_or(std::vector<std::shared_ptr<RtcRoomAudioLevel>>{}));
    });
  });
}

void RTCClient::stopAudioVolumeIndicationTimer() {
  invalidateTimer(audioVITimer_);
  audioVITimer_.reset();
}

void RTCClient::startAudioLevelTimers() {
  if (!audioLevelEnable_ || !audioLevelTimer_.empty()) return;
  startAudioLevelTimerForPeerConnection(publisherPeerConnection_, publisherHandleId_);
  for (const auto& [handle, record] : peerConnectionDict_) {
    // The publisher's poll was started above, so its record is passed over here.
    if (handle == publisherHandleId_ || !record) continue;
    startAudioLevelTimerForPeerConnection(record->connection, handle);
    // One subscriber connection carries every received stream.
    if (isEnableMultiStream_) break;
  }
}

void RTCClient::startAudioLevelPoll(const std::shared_ptr<RTCPeerConnection>& connection,
                                    int64_t handleId) {
  // Indication may have been turned off while this start was on its way.
  if (!audioLevelEnable_) return;
  invalidateTimerIn(audioLevelTimer_, handleId);
  std::weak_ptr<RTCClient> weak = weak_from_this();
  // The poll does not own the connection either; once it is gone, a tick asks for nothing.
  std::weak_ptr<RTCPeerConnection> weakConnection = connection;
  audioLevelTimer_[handleId] = RTCTimerProxy::initWithInterval(
      audioVIInterval_ / 1000.0, true, [weak, weakConnection, handleId] {
        auto connection = weakConnection.lock();
        if (!connection) return;
        // A null track asks for the statistics of the whole connection. The reports are posted to
        // the owner queue, where the table is written.
        connection->statsForTrack(nullptr, RTCStatsOutputLevel::Debug,
                                  [weak, handleId](std::vector<RTCLegacyStatsReport> reports) {
                                    ownerQueue().post(weak, [handleId, reports](RTCClient& c) {
                                      c.parseAudioLevels(reports, handleId);
                                    });
                                  });
      });
}

// In multi-stream mode several users share one connection, so the handle cannot tell them apart
// and the report's ssrc is looked up instead. Otherwise the handle identifies the user.
std::optional<int64_t> RTCClient::audioLevelUser(const RTCLegacyStatsReport& report,
                                                 int64_t handleId, bool publisher) const {
  if (publisher) return userId_;
  if (!signalingChannel_) return std::nullopt;
  if (!isEnableMultiStream_) return signalingChannel_->getUserIDWithHandleID(handleId);
  auto ssrc = valueOf(report, "ssrc");
  return ssrc ? signalingChannel_->getUserIDBySSRC(*ssrc) : std::nullopt;
}

void RTCClient::parseAudioLevels(const std::vector<RTCLegacyStatsReport>& reports,
                                 int64_t handleId) {
  const bool publisher = publisherHandleId_ == handleId;
  for (const auto& report : reports) {
    if (report.type() != "ssrc" || !contains(report.reportId(), "ssrc")) continue;
    // On the publisher's handle an id such as "ssrc_1234_send" passes and "ssrc_1234_recv" is
    // skipped; on other handles it is the reverse.
    if (!contains(report.reportId(), publisher ? "send" : "recv")) continue;
    auto user = audioLevelUser(report, handleId, publisher);
    if (!user) continue;
    // Video reports carry no level.
    auto level = valueOf(report, publisher ? "audioInputLevel" : "audioOutputLevel");
    if (!level) continue;
    // The latest report wins: levels 1200 and then 300 for one user leave 300.
    audioLevelsDict_[*user] = platform::statsInt64(level);
  }
}

// The list also holds the local user, because publisher reports are stored in the same table under
// userId_. A user the channel does not know keeps the default name.
std::optional<std::vector<std::shared_ptr<RtcRoomAudioLevel>>> RTCClient::getRemoteAudioLevels()
    const {
  if (!signalingChannel_) return std::nullopt;
  std::vector<std::shared_ptr<RtcRoomAudioLevel>> levels;
  levels.reserve(audioLevelsDict_.size());
  for (const auto& [user, level] : audioLevelsDict_) {
    auto entry = std::make_shared<RtcRoomAudioLevel>();
    entry->userID = user;
    if (auto info = signalingChannel_->getUserWithID(user)) entry->userName = info->userName;
    entry->volumeLevel = level;
    levels.push_back(std::move(entry));
  }
  return levels;
}

void RTCClient::notifyAudioLevels(const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) {
  withDelegate([&](RTCClientDelegate& d) {
    if (d.implementsOnAudioLevelIndication()) d.onAudioLevelIndication(*this, levels);
  });
}
