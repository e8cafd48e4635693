/*
 * Turns the publisher connection's transceivers into the stream list of a publish request. Data
 * passes through three steps: localTransceiverInfos() reads plain values from the transceivers,
 * offerStreamWithTransceivers() builds one stream from each, and getSignalInfo() writes the list
 * as JSON. Streams without a mid stay in the list and are left out only at the JSON step, so the
 * array can be shorter than the list.
 */
#include "signal/rtc_subscribing_stream_info_ms.h"

#include "platform/webrtc/rtc_peer_connection.h"
#include "platform/webrtc/rtc_rtp.h"
#include "signal/media_target.h"

std::shared_ptr<RtcSubscribingStreamInfoMS> RtcSubscribingStreamInfoMS::offerStreamWithTransceivers(
    const std::vector<LocalTransceiverInfo>& transceivers) {
  auto info = std::make_shared<RtcSubscribingStreamInfoMS>();
  for (const auto& transceiver : transceivers) {
    auto stream = std::make_shared<MidInfo>();
    // A transceiver without a negotiated mid has none to announce; an absent mid also keeps
    // such streams from comparing equal to each other.
    if (!transceiver.mid.empty()) stream->feedMid = transceiver.mid;
    stream->desc = mediaTargetForTrackId(transceiver.senderTrackId);
    // The 0 given to a stream that is not video makes getSignalInfo() omit its bitrate.
    stream->bitrate = transceiver.isVideoTrack ? kPublishVideoBitrate : 0;
    info->midInfoList->push_back(std::move(stream));
  }
  return info;
}

std::vector<LocalTransceiverInfo> RtcSubscribingStreamInfoMS::localTransceiverInfos(
    const std::vector<std::shared_ptr<RTCRtpTransceiver>>& transceivers) {
  std::vector<LocalTransceiverInfo> out;
  for (const auto& transceiver : transceivers) {
    if (!transceiver) continue;
    LocalTransceiverInfo info;
    info.mid = transceiver->mid();
    auto sender = transceiver->sender();
    // A missing sender or track leaves the id empty and isVideoTrack false, but the transceiver
    // still gets its entry.
    if (auto track = sender ? sender->track() : nullptr) {
      info.senderTrackId = track->trackId();
      info.isVideoTrack = track->kind() == kRTCMediaStreamTrackKindVideo;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::shared_ptr<RtcSubscribingStreamInfoMS>
RtcSubscribingStreamInfoMS::offerStreamWithPeerConnection(
    const std::shared_ptr<RTCPeerConnection>& peerConnection) {
  // A null connection still yields an object with an empty list, so callers need not test the
  // result for null.
  if (!peerConnection) return offerStreamWithTransceivers({});
  return offerStreamWithTransceivers(localTransceiverInfos(peerConnection->transceivers()));
}

Json::Value RtcSubscribingStreamInfoMS::getSignalInfo() const {
  // Typed as an array from the start, so a list with nothing to announce is sent as [] and not as
  // null.
  Json::Value streams(Json::arrayValue);
  if (!midInfoList) return streams;
  for (const auto& info : *midInfoList) {
    if (!info || !info->feedMid || info->feedMid->empty()) continue;
    Json::Value stream(Json::objectValue);
    stream["mid"] = *info->feedMid;
    // The key is present even without a media target, as an empty string.
    stream["description"] = info->desc.value_or("");
    if (info->bitrate > 0) stream["bitrate"] = Json::Int64(info->bitrate);
    streams.append(std::move(stream));
  }
  return streams;
}
