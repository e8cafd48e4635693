/*
 * Declares the concrete peer connection and the sender, receiver and transceiver objects behind
 * the public RTC interfaces. The connection owns a list of transceivers, each built around one
 * sender and one receiver, and keeps the negotiated descriptions, candidates, transport, data
 * channels and media session beside them. Senders and transceivers carry a mutex of their own,
 * apart from the connection's. A connection is built in two steps: it must first be owned by a
 * shared_ptr, and then initialize() is called before use.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/webrtc/connection_transport.h"
#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/media_session.h"
#include "platform/webrtc/media_track.h"
#include "platform/webrtc/rtc_peer_connection.h"
#include "platform/webrtc/sdp.h"

namespace platform::rtc {

class SenderImpl : public RTCRtpSender {
 public:
  SenderImpl(std::string id, std::string kind, std::vector<std::string> streamIds);
  std::string senderId() const override { return id_; }
  std::shared_ptr<RTCMediaStreamTrack> track() const override;
  void setTrack(std::shared_ptr<RTCMediaStreamTrack> track) override;
  // Returns a copy, so editing the result changes nothing until it is handed back through
  // setParameters().
  RTCRtpParameters parameters() const override;
  bool setParameters(const RTCRtpParameters& parameters) override;
  std::vector<std::string> streamIds() const override;

  const std::string& kind() const { return kind_; }
  void setStreamIds(std::vector<std::string> ids);
  uint32_t ssrc() const;
  uint32_t rtxSsrc() const;
  uint32_t fecSsrc() const;
  // Replaces the three ids in one call. The getters are separate calls, so a reader that needs a
  // matching set must not let a change fall between them.
  void setSsrcs(uint32_t ssrc, uint32_t rtx, uint32_t fec);
  // What the callback captures lives as long as it is stored here. A strong capture of the
  // connection would form a cycle: connection, transceiver, sender, callback.
  void setOnChange(std::function<void()> onChange);
  std::string cname;

 private:
  // No setter is declared for these two, so senderId() and kind() read them without taking mutex_.
  std::string id_, kind_;
  // Mutable so that const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> streamIds_;
  std::shared_ptr<RTCMediaStreamTrack> track_;
  RTCRtpParameters parameters_;
  // These have no default value here, so the constructor has to set all three before a getter
  // reads them.
  uint32_t ssrc_, rtx_, fec_;
  std::function<void()> onChange_;
};

// Holds an id and a track that no method replaces after construction, which is why it needs no
// mutex.
class ReceiverImpl : public RTCRtpReceiver {
 public:
  ReceiverImpl(std::string id, std::shared_ptr<RTCMediaStreamTrack> track)
      : id_(std::move(id)), track_(std::move(track)) {}
  std::string receiverId() const override { return id_; }
  std::shared_ptr<RTCMediaStreamTrack> track() const override { return track_; }

 private:
  std::string id_;
  std::shared_ptr<RTCMediaStreamTrack> track_;
};

// Ties one sender and one receiver to a media section. The type and the two halves have no setters
// and are read without a lock; the mid, the directions and the stop flag can change later, and
// mutex_ is there for them.
class TransceiverImpl : public RTCRtpTransceiver {
 public:
  TransceiverImpl(RTCRtpMediaType type, std::shared_ptr<SenderImpl> sender,
                  std::shared_ptr<ReceiverImpl> receiver, RTCRtpTransceiverDirection direction);
  RTCRtpMediaType mediaType() const override { return type_; }
  std::string mid() const override;
  std::shared_ptr<RTCRtpSender> sender() const override { return sender_; }
  std::shared_ptr<RTCRtpReceiver> receiver() const override { return receiver_; }
  bool isStopped() const override;
  RTCRtpTransceiverDirection direction() const override;
  std::optional<RTCRtpTransceiverDirection> currentDirection() const override;
  bool setDirection(RTCRtpTransceiverDirection direction, RTCError* error) override;
  void stopInternal() override;

  // Gives the concrete type, so that the connection reaches members such as setSsrcs() without a
  // downcast.
  std::shared_ptr<SenderImpl> senderImpl() const { return sender_; }
  std::shared_ptr<ReceiverImpl> receiverImpl() const { return receiver_; }
  void setMid(std::string mid);
  void setCurrentDirection(std::optional<RTCRtpTransceiverDirection> d);

  // Remote facts of the section (under the connection's lock).
  std::vector<uint32_t> remoteSsrcs;
  std::string remoteStreamId;
  // What the remote section says, kept apart from what the delegate has been told in receiving;
  // the two can differ until the delegate is notified.
  bool remoteSends = false;
  bool receiving = false;  // the receiver is announced to the delegate
  bool createdByRemote = false;

 private:
  RTCRtpMediaType type_;
  std::shared_ptr<SenderImpl> sender_;
  std::shared_ptr<ReceiverImpl> receiver_;
  mutable std::mutex mutex_;
  std::string mid_;
  RTCRtpTransceiverDirection direction_;
  // The direction agreed by negotiation, as against direction_, which is the one asked for
  // locally. Empty while nothing is agreed.
  std::optional<RTCRtpTransceiverDirection> current_;
  bool stopped_ = false;
};

class PeerConnectionImpl : public RTCPeerConnection,
                           public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  PeerConnectionImpl(std::shared_ptr<EngineContext> context, RTCConfiguration configuration,
                     RTCMediaConstraints constraints,
                     std::weak_ptr<RTCPeerConnectionDelegate> delegate);
  ~PeerConnectionImpl() override;
  // Separate from the constructor because shared_from_this() only works once a shared_ptr owns the
  // object.
  void initialize();

  // Null once the delegate is gone; otherwise the returned pointer keeps it alive while the caller
  // uses it.
  std::shared_ptr<RTCPeerConnectionDelegate> delegate() const override { return delegate_.lock(); }
  std::shared_ptr<RTCSessionDescription> localDescription() const override;
  std::shared_ptr<RTCSessionDescription> remoteDescription() const override;
  RTCSignalingState signalingState() const override;
  RTCIceConnectionState iceConnectionState() const override;
  RTCPeerConnectionState connectionState() const override;
  RTCIceGatheringState iceGatheringState() const override;
  RTCConfiguration configuration() const override { return configuration_; }
  // This list and the two below are returned by value. They are snapshots: later calls do not
  // alter the list, though the objects in it are still shared with the connection.
  std::vector<std::shared_ptr<RTCRtpSender>> senders() const override;
  std::vector<std::shared_ptr<RTCRtpReceiver>> receivers() const override;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> transceivers() const override;
  std::shared_ptr<RTCRtpSender> addTrack(std::shared_ptr<RTCMediaStreamTrack> track,
                                         const std::vector<std::string>& streamIds) override;
  std::shared_ptr<RTCRtpSender> senderWithKind(const std::string& kind,
                                               const std::string& streamId) override;
  bool removeTrack(const std::shared_ptr<RTCRtpSender>& sender) override;
  std::shared_ptr<RTCRtpTransceiver> addTransceiverWithTrack(
      std::shared_ptr<RTCMediaStreamTrack> track, const RTCRtpTransceiverInit& init) override;
  std::shared_ptr<RTCRtpTransceiver> addTransceiverOfType(
      RTCRtpMediaType mediaType, const RTCRtpTransceiverInit& init) override;
  std::shared_ptr<RTCDataChannel> dataChannelForLabel(
      const std::string& label, const RTCDataChannelConfiguration& configuration) override;
  void offerForConstraints(const RTCMediaConstraints& constraints,
                           SdpCompletion completion) override;
  void answerForConstraints(const RTCMediaConstraints& constraints,
                            SdpCompletion completion) override;
  void setLocalDescription(std::shared_ptr<RTCSessionDescription> sdp,
                           ErrorCompletion completion) override;
  void setRemoteDescription(std::shared_ptr<RTCSessionDescription> sdp,
                            ErrorCompletion completion) override;
  void addIceCandidate(std::shared_ptr<RTCIceCandidate> candidate) override;
  bool setBweMinBitrateBps(std::optional<int> minBitrateBps, std::optional<int> currentBitrateBps,
                           std::optional<int> maxBitrateBps) override;
  void statsForTrack(std::shared_ptr<RTCMediaStreamTrack> track, RTCStatsOutputLevel level,
                     StatsCompletion completion) override;
  void close() override;

  // Server endpoints answer checks from any client that knows their password.
  void setAcceptAnyRemote(bool accept);
  std::string localIceUfrag() const;
  // Opens the sockets on UDP, whose host candidates it gives.
  LocalTransport localTransport();
  std::shared_ptr<MediaSession> media() const { return media_; }

 private:
  // The Locked suffix marks helpers that expect the caller to hold mutex_. It is not recursive, so
  // taking it again inside one of them would deadlock.
  KeyExchange keyExchangeLocked() const;
  std::shared_ptr<TransceiverImpl> newTransceiverLocked(RTCRtpMediaType type,
                                                        RTCRtpTransceiverDirection direction,
                                                        std::vector<std::string> streamIds,
                                                        std::shared_ptr<RTCMediaStreamTrack> track);
  // The remote section is borrowed for the call. Being a pointer, it allows for a section with no
  // remote counterpart, as in a first offer.
  SdpMedia mediaSectionLocked(const std::shared_ptr<TransceiverImpl>& t, KeyExchange mode,
                              const std::string& setup, const SdpMedia* remote) const;
  SdpMedia applicationSectionLocked(KeyExchange mode, const std::string& setup,
                                    const SdpMedia* remote) const;
  void applyLegacyOfferConstraintsLocked(const RTCMediaConstraints& constraints);
  std::optional<std::string> applyLocalLocked(const SdpSession& session, RTCSdpType type);
  // Callbacks are collected in the caller's list, so they can run after mutex_ is released. Run
  // under the lock, one that called back into the connection would deadlock.
  std::optional<std::string> applyRemoteLocked(const SdpSession& session, RTCSdpType type,
                                               std::vector<std::function<void()>>& events);
  void updateNegotiatedLocked();
  void gatherLocked();
  void startTransportLocked();
  ConnectionTransportParams transportParamsLocked() const;
  void reconfigureMediaLocked();
  void onIceState(IceState state);
  void onSecurityFailed();
  void onDataReady();
  void onMediaReady();
  void reportState(RTCIceConnectionState ice, RTCPeerConnectionState conn,
                   bool securityFailure = false);
  using PC = std::shared_ptr<RTCPeerConnection>;
  // The call gets a reference, so it can only run while delegate_ still locks to an object. The
  // strong connection pointer keeps the connection alive until the call ends.
  void postToDelegate(std::function<void(RTCPeerConnectionDelegate&, const PC&)> call);

  // The first member, so its reference is the last to be dropped when the connection's members are
  // destroyed.
  std::shared_ptr<EngineContext> context_;
  RTCConfiguration configuration_;
  RTCMediaConstraints constraints_;
  // Weak, so that a delegate owning the connection does not form a cycle with it.
  std::weak_ptr<RTCPeerConnectionDelegate> delegate_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  RTCSignalingState signaling_ = RTCSignalingState::Stable;
  RTCIceConnectionState ice_ = RTCIceConnectionState::New;
  RTCPeerConnectionState connection_ = RTCPeerConnectionState::New;
  RTCIceGatheringState gathering_ = RTCIceGatheringState::New;
  std::string iceUfrag_, icePwd_, fingerprint_, sdesKey_, cname_;
  uint64_t sessionId_;
  // An SDP origin line pairs a session id that stays fixed with a version that rises when the
  // description changes.
  int sessionVersion_ = 1;
  int nextMid_ = 0;
  std::vector<std::shared_ptr<TransceiverImpl>> transceivers_;
  std::shared_ptr<RTCSessionDescription> local_, remote_;
  // The structured forms of local_ and remote_. Each pair has to change together, or the getters
  // would show a description other than the one negotiated from.
  std::optional<SdpSession> localSdp_, remoteSdp_;
  // The data section has no transceiver to hold its mid, so the connection keeps it, with
  // pendingDataMid_ as the counterpart of pendingMids_.
  std::string dataMid_;
  // Ordered by pointer, so walking this map does not give the order of the sections.
  std::map<std::shared_ptr<TransceiverImpl>, std::string> pendingMids_;  // of an unapplied offer
  std::string pendingDataMid_;
  // The type of the first remote candidate that was signalled; none: learnt from its checks.
  std::string remoteCandidateType_;
  bool wantData_ = false;
  bool isOfferer_ = false;
  std::map<std::string, std::shared_ptr<MediaStreamImpl>> remoteStreams_;
  // Declared ahead of data_ and media_, so on destruction this reference is dropped after theirs.
  std::shared_ptr<ConnectionTransport> transport_;
  std::vector<IceEndpoint> localCandidates_;     // on UDP, announced in the local descriptions
  std::vector<IceEndpoint> trickledCandidates_;  // added by addIceCandidate
  std::shared_ptr<DataChannelController> data_;
  std::shared_ptr<MediaSession> media_;
  bool securityFailed_ = false;
  LiveCounted<LiveKind::PeerConnection> counted_;
};

}  // namespace platform::rtc
