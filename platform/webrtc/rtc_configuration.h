#pragma once

#include <string>
#include <vector>

// This engine writes and reads unified-plan descriptions under either value.
enum class RTCSdpSemantics { PlanB = 0, UnifiedPlan = 1 };

struct RTCIceServer {
  std::vector<std::string> urlStrings;
  std::string username;
  std::string credential;
};

// The configuration of one peer connection. Values not set keep the engine's defaults.
class RTCConfiguration {
 public:
  const std::vector<RTCIceServer>& iceServers() const { return iceServers_; }
  void setIceServers(std::vector<RTCIceServer> servers) { iceServers_ = std::move(servers); }

  RTCSdpSemantics sdpSemantics() const { return sdpSemantics_; }
  void setSdpSemantics(RTCSdpSemantics semantics) { sdpSemantics_ = semantics; }

  int audioJitterBufferMaxPackets() const { return audioJitterBufferMaxPackets_; }
  void setAudioJitterBufferMaxPackets(int packets) { audioJitterBufferMaxPackets_ = packets; }

  // Milliseconds of checking without an answer before the connection reports failed.
  int iceCheckTimeoutMs() const { return iceCheckTimeoutMs_; }
  void setIceCheckTimeoutMs(int ms) { iceCheckTimeoutMs_ = ms; }

 private:
  std::vector<RTCIceServer> iceServers_;
  RTCSdpSemantics sdpSemantics_ = RTCSdpSemantics::UnifiedPlan;
  int audioJitterBufferMaxPackets_ = 50;
  int iceCheckTimeoutMs_ = 10000;
};
