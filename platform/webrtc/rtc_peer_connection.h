#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_configuration.h"
#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/rtc_ice_candidate.h"
#include "platform/webrtc/rtc_legacy_stats_report.h"
#include "platform/webrtc/rtc_media_constraints.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_rtp.h"
#include "platform/webrtc/rtc_session_description.h"

enum class RTCSignalingState {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPrAnswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePrAnswer = 4,
  Closed = 5
};

enum class RTCIceConnectionState {
  New = 0,
  Checking = 1,
  Connected = 2,
  Completed = 3,
  Failed = 4,
  Disconnected = 5,
  Closed = 6,
  Count = 7
};

// "new", "checking", "connected", "completed", "failed", "disconnected" or "closed" for an ICE
// connection state given as its integer; "unknown" for any other value.
inline const char* rtcIceConnectionStateName(int64_t state) {
  static constexpr const char* kNames[] = {"new",    "checking",     "connected", "completed",
                                           "failed", "disconnected", "closed"};
  static_assert(std::size(kNames) == static_cast<size_t>(RTCIceConnectionState::Count));
  return state >= 0 && state < static_cast<int64_t>(std::size(kNames)) ? kNames[state] : "unknown";
}

enum class RTCIceGatheringState { New = 0, Gathering = 1, Complete = 2 };

enum class RTCPeerConnectionState {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5
};

class RTCPeerConnection;

// Callbacks of a peer connection, all on the engine's signaling thread. Each does nothing unless
// overridden. The selectors of this protocol all begin with the same keyword, so each method is
// named by its first two keywords.
class RTCPeerConnectionDelegate {
 public:
  using PC = std::shared_ptr<RTCPeerConnection>;
  virtual ~RTCPeerConnectionDelegate() = default;

  // Signaling, streams, ICE and data channels.
  virtual void peerConnectionDidChangeSignalingState(const PC& /*pc*/,
                                                     RTCSignalingState /*state*/) {}
  virtual void peerConnectionDidAddStream(const PC& /*pc*/,
                                          const std::shared_ptr<RTCMediaStream>& /*stream*/) {}
  virtual void peerConnectionDidRemoveStream(const PC& /*pc*/,
                                             const std::shared_ptr<RTCMediaStream>& /*stream*/) {}
  virtual void peerConnectionShouldNegotiate(const PC& /*pc*/) {}
  virtual void peerConnectionDidChangeIceConnectionState(const PC& /*pc*/,
                                                         RTCIceConnectionState /*state*/) {}
  virtual void peerConnectionDidChangeIceGatheringState(const PC& /*pc*/,
                                                        RTCIceGatheringState /*state*/) {}
  virtual void peerConnectionDidGenerateIceCandidate(
      const PC& /*pc*/, const std::shared_ptr<RTCIceCandidate>& /*candidate*/) {}
  virtual void peerConnectionDidRemoveIceCandidates(
      const PC& /*pc*/, const std::vector<std::shared_ptr<RTCIceCandidate>>& /*candidates*/) {}
  virtual void peerConnectionDidOpenDataChannel(
      const PC& /*pc*/, const std::shared_ptr<RTCDataChannel>& /*dataChannel*/) {}

  // The connection's overall state and the receivers of remote tracks.
  virtual void peerConnectionDidChangeConnectionState(const PC& /*pc*/,
                                                      RTCPeerConnectionState /*state*/) {}
  virtual void peerConnectionDidStartReceivingOnTransceiver(
      const PC& /*pc*/, const std::shared_ptr<RTCRtpTransceiver>& /*transceiver*/) {}
  virtual void peerConnectionDidAddReceiver(
      const PC& /*pc*/, const std::shared_ptr<RTCRtpReceiver>& /*receiver*/,
      const std::vector<std::shared_ptr<RTCMediaStream>>& /*streams*/) {}
  virtual void peerConnectionDidRemoveReceiver(
      const PC& /*pc*/, const std::shared_ptr<RTCRtpReceiver>& /*receiver*/) {}
};

// A peer connection of the engine. Every completion runs on the engine's signaling thread.
class RTCPeerConnection {
 public:
  using SdpCompletion = std::function<void(std::shared_ptr<RTCSessionDescription> sdp,
                                           std::optional<RTCError> error)>;
  using ErrorCompletion = std::function<void(std::optional<RTCError> error)>;
  using StatsCompletion = std::function<void(std::vector<RTCLegacyStatsReport> reports)>;

  virtual ~RTCPeerConnection() = default;

  virtual std::shared_ptr<RTCPeerConnectionDelegate> delegate() const = 0;
  virtual std::shared_ptr<RTCSessionDescription> localDescription() const = 0;
  virtual std::shared_ptr<RTCSessionDescription> remoteDescription() const = 0;
  virtual RTCSignalingState signalingState() const = 0;
  virtual RTCIceConnectionState iceConnectionState() const = 0;
  virtual RTCPeerConnectionState connectionState() const = 0;
  virtual RTCIceGatheringState iceGatheringState() const = 0;
  virtual RTCConfiguration configuration() const = 0;

  virtual std::vector<std::shared_ptr<RTCRtpSender>> senders() const = 0;
  virtual std::vector<std::shared_ptr<RTCRtpReceiver>> receivers() const = 0;
  virtual std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers() const = 0;

  // Unified plan: reuses an unused transceiver of the kind or adds a send-receive one.
  virtual std::shared_ptr<RTCRtpSender> addTrack(std::shared_ptr<RTCMediaStreamTrack> track,
                                                 const std::vector<std::string>& streamIds) = 0;
  // A sender of the kind ("audio" or "video") without a track yet.
  virtual std::shared_ptr<RTCRtpSender> senderWithKind(const std::string& kind,
                                                       const std::string& streamId) = 0;
  virtual bool removeTrack(const std::shared_ptr<RTCRtpSender>& sender) = 0;
  virtual std::shared_ptr<RTCRtpTransceiver> addTransceiverWithTrack(
      std::shared_ptr<RTCMediaStreamTrack> track, const RTCRtpTransceiverInit& init) = 0;
  virtual std::shared_ptr<RTCRtpTransceiver> addTransceiverOfType(
      RTCRtpMediaType mediaType, const RTCRtpTransceiverInit& init) = 0;

  // None when the connection is closed or the configuration is refused.
  virtual std::shared_ptr<RTCDataChannel> dataChannelForLabel(
      const std::string& label, const RTCDataChannelConfiguration& configuration) = 0;

  virtual void offerForConstraints(const RTCMediaConstraints& constraints,
                                   SdpCompletion completion) = 0;
  virtual void answerForConstraints(const RTCMediaConstraints& constraints,
                                    SdpCompletion completion) = 0;
  virtual void setLocalDescription(std::shared_ptr<RTCSessionDescription> sdp,
                                   ErrorCompletion completion) = 0;
  virtual void setRemoteDescription(std::shared_ptr<RTCSessionDescription> sdp,
                                    ErrorCompletion completion) = 0;
  virtual void addIceCandidate(std::shared_ptr<RTCIceCandidate> candidate) = 0;

  // Bandwidth limits of the whole connection, bits per second; absent values stay.
  virtual bool setBweMinBitrateBps(std::optional<int> minBitrateBps,
                                   std::optional<int> currentBitrateBps,
                                   std::optional<int> maxBitrateBps) = 0;

  // Legacy statistics of every stream (the track is ignored), delivered to the completion.
  virtual void statsForTrack(std::shared_ptr<RTCMediaStreamTrack> track, RTCStatsOutputLevel level,
                             StatsCompletion completion) = 0;

  // Stops media, closes the data channels and the transport. Idempotent.
  virtual void close() = 0;
};
