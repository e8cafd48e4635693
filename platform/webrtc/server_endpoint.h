#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/sdp.h"

namespace platform {

// The media server's end of one client connection on the loopback network.
//
// It is an ordinary peer connection of the engine with two differences: it answers the ICE
// checks of any client that knows its password (the server announces its credentials before
// it knows the client's), and it forwards the RTP it receives to other endpoints under the
// SSRCs that those endpoints announced to their clients. Data channels are terminated through
// the connection's ordinary data-channel interface.
//
// Typical use by a room server: make one endpoint per client connection, give the connection
// its descriptions (a local description written by the server with the credentials it
// announced is accepted as it is), then forwardMedia() from a publisher's endpoint to each
// subscriber's endpoint. Key-frame requests from subscribers reach the publisher. Where the
// publisher's connection agreed on another payload type for a stream than the subscriber's
// (a browser numbers its codecs its own way), forwarded packets take the subscriber's.
class ServerEndpoint : public std::enable_shared_from_this<ServerEndpoint> {
 public:
  static std::shared_ptr<ServerEndpoint> create(RTCPeerConnectionFactory& factory,
                                                const RTCConfiguration& configuration,
                                                const RTCMediaConstraints& constraints,
                                                std::weak_ptr<RTCPeerConnectionDelegate> delegate);
  ~ServerEndpoint();

  std::shared_ptr<RTCPeerConnection> connection() const { return connection_; }
  // What descriptions that the server writes for this endpoint announce of its transport.
  rtc::LocalTransport localTransport() const;

  // RTP of `fromSsrc` received from this endpoint's client goes to `to`'s client as `toSsrc`.
  // Replaces an earlier forwarding of the same SSRC to the same endpoint.
  void forwardMedia(uint32_t fromSsrc, const std::shared_ptr<ServerEndpoint>& to, uint32_t toSsrc);
  void stopForwarding(uint32_t fromSsrc);
  void close();

  uint64_t forwardedPackets() const;

 private:
  struct Route {
    std::weak_ptr<ServerEndpoint> to;
    uint32_t toSsrc;
    // Set where the two connections agreed on different payload types for the stream; looked
    // up once both connections have both descriptions.
    bool payloadTypesKnown = false;
    std::optional<std::pair<uint8_t, uint8_t>> payloadTypes;  // received, sent
  };
  void learnPayloadTypes(uint32_t fromSsrc, Route& route, ServerEndpoint& to);
  explicit ServerEndpoint(std::shared_ptr<RTCPeerConnection> connection);
  void onPacket(const std::vector<uint8_t>& packet);
  void onFeedback(uint32_t toSsrc, const std::vector<uint8_t>& packet);
  bool send(const std::vector<uint8_t>& packet);

  std::shared_ptr<RTCPeerConnection> connection_;
  mutable std::mutex mutex_;
  std::multimap<uint32_t, Route> routes_;  // by received SSRC
  // Key-frame requests for an SSRC this endpoint sends go back to its source.
  std::map<uint32_t, std::pair<std::weak_ptr<ServerEndpoint>, uint32_t>> sources_;
  uint64_t forwarded_ = 0;
};

}  // namespace platform
