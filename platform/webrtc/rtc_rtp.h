#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_session_description.h"

enum class RTCRtpMediaType { Audio = 0, Video = 1, Data = 2, Unsupported = 3 };

enum class RTCRtpTransceiverDirection {
  SendRecv = 0,
  SendOnly = 1,
  RecvOnly = 2,
  Inactive = 3,
  Stopped = 4
};

// One encoding of a sender. Absent limits are the engine's defaults.
struct RTCRtpEncodingParameters {
  std::string rid;
  bool isActive = true;
  std::optional<int> maxBitrateBps;
  std::optional<int> minBitrateBps;
  std::optional<int> maxFramerate;
  std::optional<uint32_t> ssrc;
};

struct RTCRtpParameters {
  std::string transactionId;
  std::vector<RTCRtpEncodingParameters> encodings;
};

class RTCRtpSender {
 public:
  virtual ~RTCRtpSender() = default;
  virtual std::string senderId() const = 0;
  virtual std::shared_ptr<RTCMediaStreamTrack> track() const = 0;
  // Replaces the track (none stops sending); the kind must match.
  virtual void setTrack(std::shared_ptr<RTCMediaStreamTrack> track) = 0;
  virtual RTCRtpParameters parameters() const = 0;
  // False (and nothing changed) when the encodings do not match the sender's.
  virtual bool setParameters(const RTCRtpParameters& parameters) = 0;
  virtual std::vector<std::string> streamIds() const = 0;
};

class RTCRtpReceiver {
 public:
  virtual ~RTCRtpReceiver() = default;
  virtual std::string receiverId() const = 0;
  // The remote track of the receiver (an RTCAudioTrack or RTCVideoTrack).
  virtual std::shared_ptr<RTCMediaStreamTrack> track() const = 0;
};

struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::SendRecv;
  std::vector<std::string> streamIds;
};

class RTCRtpTransceiver {
 public:
  virtual ~RTCRtpTransceiver() = default;
  virtual RTCRtpMediaType mediaType() const = 0;
  // Empty until the transceiver is negotiated.
  virtual std::string mid() const = 0;
  virtual std::shared_ptr<RTCRtpSender> sender() const = 0;
  virtual std::shared_ptr<RTCRtpReceiver> receiver() const = 0;
  virtual bool isStopped() const = 0;
  virtual RTCRtpTransceiverDirection direction() const = 0;
  // The negotiated direction; absent before negotiation.
  virtual std::optional<RTCRtpTransceiverDirection> currentDirection() const = 0;
  // False with `error` filled when the direction cannot be set (stopped transceiver).
  virtual bool setDirection(RTCRtpTransceiverDirection direction, RTCError* error) = 0;
  virtual void stopInternal() = 0;
};
