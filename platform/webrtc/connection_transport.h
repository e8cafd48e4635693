#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/ice_packet_transport.h"
#include "platform/webrtc/nice_ice_transport.h"
#include "platform/webrtc/packet_demultiplexer.h"
#include "platform/webrtc/sctp_packet_link.h"
#include "platform/webrtc/sdp.h"
#include "platform/webrtc/srtp_transport.h"

namespace platform::rtc {

class EngineContext;
class SimulatedIceTransport;

// What the two applied descriptions of a connection say about its transport.
struct ConnectionTransportParams {
  KeyExchange keyExchange = KeyExchange::Dtls;
  IceCredentials local, remote;
  // The remote's host candidates: what a full-ICE client checks on UDP.
  std::vector<IceEndpoint> remoteCandidates;
  std::string remoteFingerprint;  // dtls: "sha-256 AB:CD:..."
  std::optional<DtlsRole> dtlsRole;
  std::optional<SrtpKeys> sdesKeys;  // sdes: from the two "a=crypto" lines
};

struct ConnectionTransportStats {
  IceCounters counters;
  std::string localAddress, remoteAddress;
  bool active = false;  // a path to the peer is up
  SrtpDropCounts srtpDrops;
};

// The transport stack of one connection, bottom up: the path to the peer by ICE (the simulated
// network, or libnice over UDP: full ICE, or ICE-lite for a server endpoint), then per key
// exchange DTLS with SRTP keyed from it and SCTP over its application data (dtls), SRTP keyed
// by the "a=crypto" lines beside SCTP whose protection takes the same keys (sdes), or plain RTP
// beside plain SCTP (none). Media and SCTP packets leave through sendMedia() and sendData();
// what arrives, and every state, reaches the observer on the factory's worker thread. The
// layers are built on that thread without the caller waiting, and torn down there.
class ConnectionTransport : public std::enable_shared_from_this<ConnectionTransport> {
 public:
  struct Observer {
    std::function<void(IceState)> onIceState;
    // The DTLS handshake failed (a certificate that does not match the remote fingerprint, no
    // agreed role, a handshake that did not finish in time) while ICE was up.
    std::function<void()> onSecurityFailed;
    // SRTP is keyed and the path is up: media can flow.
    std::function<void()> onMediaReady;
    // The SCTP packet link is up: the association can start.
    std::function<void()> onDataReady;
    std::function<void(std::vector<uint8_t> packet, int64_t arrivalMs)> onMediaPacket;
    std::function<void(std::vector<uint8_t> packet)> onDataPacket;
  };

  static std::shared_ptr<ConnectionTransport> create(std::shared_ptr<EngineContext> context,
                                                     Observer observer);
  ~ConnectionTransport();

  // The server endpoint's side: answers the checks of any client that knows its password, and
  // runs ICE-lite on UDP. Before gather() and start().
  void setLite(bool lite);
  // How long ICE may check before the connection fails.
  void setCheckTimeoutMs(int ms);

  // On UDP opens the sockets (once) and gives the host candidates that the local descriptions
  // announce; none on the simulated network, where an endpoint is found by its user fragment.
  std::vector<IceEndpoint> gather(const IceCredentials& local);
  // Builds the stack on the first call; a later one with the same ICE credentials hands on new
  // SDES keys, with others restarts the simulated network's checks. Does not wait.
  void start(ConnectionTransportParams params);

  bool sendMedia(const uint8_t* data, size_t size);
  bool sendData(const uint8_t* data, size_t size);
  ConnectionTransportStats stats() const;

  // Nothing reaches the observer once this returns; the layers go top first on the worker,
  // which this waits for.
  void stop();

 private:
  struct Layers {
    std::shared_ptr<IcePacketTransport> ice;
    std::shared_ptr<SimulatedIceTransport> simulated;  // the same as ice, on that network
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<PacketDemultiplexer> demux;
    std::shared_ptr<SrtpTransport> srtp;
    std::shared_ptr<SctpPacketLink> link;
  };
  // One layer, for the per-packet paths that need no copy of the whole stack.
  template <typename Layer>
  std::shared_ptr<Layer> layer(std::shared_ptr<Layer> Layers::*member) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return layers_.*member;
  }

  ConnectionTransport(std::shared_ptr<EngineContext> context, Observer observer);
  // On the worker thread.
  void build(const ConnectionTransportParams& params);
  void update(const ConnectionTransportParams& params);
  std::shared_ptr<IcePacketTransport> makeIce(const ConnectionTransportParams& params);
  void buildDtls(Layers& layers, const ConnectionTransportParams& params);
  void buildDemultiplexed(Layers& layers, const ConnectionTransportParams& params);
  void connectIce(const ConnectionTransportParams& params);
  void onIceState(IceState state);
  void onMediaPacket(std::vector<uint8_t> packet, int64_t arrivalMs);
  void onMediaState(TransportState state);
  void onDataPacket(std::vector<uint8_t> packet, int64_t arrivalMs);
  void onDataState(TransportState state);
  static void tearDown(Layers layers);
  bool stopped() const;
  Layers layers() const;
  std::shared_ptr<NiceIceTransport> openNice(const IceCredentials& local);

  const std::shared_ptr<EngineContext> context_;
  const Observer observer_;

  mutable std::mutex mutex_;
  bool lite_ = false, started_ = false, stopped_ = false;
  int checkTimeoutMs_ = 10000;
  std::shared_ptr<NiceIceTransport> nice_;  // opened by gather() or start() on UDP
  IceCredentials niceCredentials_;          // those the agent was opened with
  Layers layers_;
  IceCredentials local_, remote_;
  std::optional<SrtpKeys> sdesKeys_;
  KeyExchange keyExchange_ = KeyExchange::Dtls;
  bool mediaReady_ = false, dataReady_ = false, iceFailed_ = false;
};

}  // namespace platform::rtc
