#pragma once

#include <memory>
#include <string>

#include "platform/webrtc/packet_network.h"
#include "platform/webrtc/rtc_configuration.h"
#include "platform/webrtc/rtc_media_constraints.h"
#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_peer_connection.h"

struct RTCPeerConnectionFactoryOptions {
  bool disableEncryption = false;
  bool disableNetworkMonitor = false;
};

namespace platform::rtc {
class AudioDeviceModule;
class EngineContext;
}  // namespace platform::rtc

// The operations of a connection that a test can make fail (see failNextForTesting).
enum class RTCPeerConnectionOperation { Offer, Answer, LocalDescription, RemoteDescription };

// The engine's factory: its threads (signaling, worker), sources, tracks and connections.
// Connections made by one factory share its signaling thread.
class RTCPeerConnectionFactory {
 public:
  RTCPeerConnectionFactory();
  ~RTCPeerConnectionFactory();
  RTCPeerConnectionFactory(const RTCPeerConnectionFactory&) = delete;
  RTCPeerConnectionFactory& operator=(const RTCPeerConnectionFactory&) = delete;

  void setOptions(const RTCPeerConnectionFactoryOptions& options);
  RTCPeerConnectionFactoryOptions options() const;

  // Overrides the process-wide network (platform::rtc::setPacketNetworkSettings) for this
  // factory; connections made before the call keep the network they started with.
  void setPacketNetworkSettings(const platform::rtc::PacketNetworkSettings& settings);
  platform::rtc::PacketNetworkSettings packetNetworkSettings() const;

  // The connections made from now on record from and play out to `device`.
  void setAudioDeviceModule(std::shared_ptr<platform::rtc::AudioDeviceModule> device);

  std::shared_ptr<RTCAudioSource> audioSourceWithConstraints(
      const RTCMediaConstraints& constraints);
  std::shared_ptr<RTCAudioTrack> audioTrackWithSource(std::shared_ptr<RTCAudioSource> source,
                                                      const std::string& trackId);
  std::shared_ptr<RTCVideoSource> videoSource();
  std::shared_ptr<RTCVideoTrack> videoTrackWithSource(std::shared_ptr<RTCVideoSource> source,
                                                      const std::string& trackId);

  // The delegate is held weakly. None when the configuration is refused.
  std::shared_ptr<RTCPeerConnection> peerConnectionWithConfiguration(
      const RTCConfiguration& configuration, const RTCMediaConstraints& constraints,
      std::weak_ptr<RTCPeerConnectionDelegate> delegate);

  // Test seam: the next call of `operation` on any connection of this factory completes with an
  // error carrying `message` and changes nothing, so that callers' failure paths can be driven.
  void failNextForTesting(RTCPeerConnectionOperation operation, std::string message);

 private:
  std::shared_ptr<platform::rtc::EngineContext> context_;
};
