#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal/mid_info.h"

class RTCPeerConnection;
class RTCRtpTransceiver;

// What the local publish list needs of one transceiver of the publisher connection.
struct LocalTransceiverInfo {
  std::string mid;            // empty before the offer has assigned one
  std::string senderTrackId;  // id of the sender's track; empty without a track
  bool isVideoTrack = false;  // the sender's track is a video track
};

// The streams of one remote publisher, or the local publish list.
struct RtcSubscribingStreamInfoMS {
  // Bitrate announced for a published video stream.
  static constexpr int64_t kPublishVideoBitrate = 40000;

  std::optional<int64_t> streamId;  // the publisher's user id; absent in the local list
  std::string display;
  std::string attribute;
  bool isSubScribedBegin = false;
  // Shared by reference: holders of the list see each other's changes.
  std::shared_ptr<MidInfoList> midInfoList = std::make_shared<MidInfoList>();

  // The local publish list: one stream per transceiver, in the connection's order, with the
  // transceiver's mid, the media target of its sender's track and, for video, the publish
  // bitrate. The peer-connection side maps its transceivers to LocalTransceiverInfo.
  static std::shared_ptr<RtcSubscribingStreamInfoMS> offerStreamWithTransceivers(
      const std::vector<LocalTransceiverInfo>& transceivers);
  // The same for the transceivers of the publisher connection (none for a null connection).
  static std::shared_ptr<RtcSubscribingStreamInfoMS> offerStreamWithPeerConnection(
      const std::shared_ptr<RTCPeerConnection>& peerConnection);
  // What the publish list reads of each transceiver, in order.
  static std::vector<LocalTransceiverInfo> localTransceiverInfos(
      const std::vector<std::shared_ptr<RTCRtpTransceiver>>& transceivers);

  // The "streams" array of the publish request: one {"mid", "description"[, "bitrate"]} per
  // stream that has a mid; "bitrate" only when it is above 0.
  Json::Value getSignalInfo() const;
};
