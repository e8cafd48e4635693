#pragma once

#include <string>

// One ICE candidate: its "candidate:" line and the media section it belongs to.
class RTCIceCandidate {
 public:
  RTCIceCandidate(std::string sdp, int sdpMLineIndex, std::string sdpMid)
      : sdp_(std::move(sdp)), sdpMLineIndex_(sdpMLineIndex), sdpMid_(std::move(sdpMid)) {}

  const std::string& sdp() const { return sdp_; }
  int sdpMLineIndex() const { return sdpMLineIndex_; }
  const std::string& sdpMid() const { return sdpMid_; }
  const std::string& serverUrl() const { return serverUrl_; }

 private:
  std::string sdp_;
  int sdpMLineIndex_;
  std::string sdpMid_;
  std::string serverUrl_;
};
