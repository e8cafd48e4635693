#pragma once

#include <glib-object.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/ice_network_thread.h"
#include "platform/webrtc/ice_packet_transport.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;

namespace platform::rtc {

enum class IceRole {
  // Full ICE, as a client runs it: checks the remote's candidates and nominates the pair.
  Controlling,
  // ICE-lite, as the room server runs it: sends no checks of its own, answers the remote's
  // and learns the remote's address from them (a peer-reflexive candidate).
  Lite,
};

struct NiceIceConfig {
  IceRole role = IceRole::Controlling;
  // The local addresses that get a socket and a host candidate each; empty for every usable
  // interface, loopback included.
  std::vector<std::string> localAddresses;
  // The range of local UDP ports; 0 and 0 for any free port.
  uint16_t minPort = 0, maxPort = 0;
  // Random credentials are made when none are given.
  std::optional<IceCredentials> localCredentials;
  // A transport that is not connected this long after connect() fails.
  std::chrono::milliseconds connectTimeout{10000};
};

// The bottom layer over real UDP: one ICE stream of one component (RTP, RTCP, DTLS and SCTP
// all share it) run by libnice on an IceNetworkThread. Only datagrams from a remote address
// whose checks succeeded reach the sink (libnice drops the others). Those that arrive while the
// checks are still settling, as a client's first DTLS flight does at a lite server, are held
// and handed on right after the sink learns that the transport is connected. ICE states reach
// the observer and transport states the sink on the given engine thread, in the order they
// happened.
class NiceIceTransport : public IcePacketTransport,
                         public std::enable_shared_from_this<NiceIceTransport> {
 public:
  static std::shared_ptr<NiceIceTransport> create(EngineThread* thread,
                                                  std::shared_ptr<IceNetworkThread> network,
                                                  NiceIceConfig config);
  ~NiceIceTransport() override;

  // Opens the sockets and gathers the host candidates. False, and state Failed, when an
  // address is not valid or no socket could be opened.
  bool start();
  IceCredentials localCredentials() const;
  // Replaces the credentials the checks answer to, before connect(). False when refused.
  bool setLocalCredentials(const IceCredentials& credentials);
  std::vector<IceEndpoint> localCandidates() const;
  // Takes the remote's credentials and candidates and starts the checks; a lite transport is
  // given no candidates. False when not started, already connecting, or stopped.
  bool connect(const IceCredentials& remote, const std::vector<IceEndpoint>& candidates);
  // Closes the sockets; nothing is sent or delivered afterwards.
  void stop() override;

  void setIceStateObserver(std::function<void(IceState)> observer) override;
  IceState iceState() const override;
  // The remote end of the selected pair, once there is one.
  std::optional<IceEndpoint> selectedRemote() const;
  IceCounters counters() const override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;

  void setSink(Sink sink) override;
  // False when not connected, or for an empty or oversized datagram.
  bool send(const uint8_t* data, size_t size) override;
  TransportState state() const override;

 private:
  struct AgentUnref {
    void operator()(NiceAgent* agent) const { g_object_unref(agent); }
  };
  using Agent = std::unique_ptr<NiceAgent, AgentUnref>;

  NiceIceTransport(EngineThread* thread, std::shared_ptr<IceNetworkThread> network,
                   NiceIceConfig config);
  // On the network thread.
  Agent createAgent();
  bool addLocalAddresses(NiceAgent* agent);
  void readLocalDescription(NiceAgent* agent);
  bool applyRemote(const IceCredentials& remote, const std::vector<IceEndpoint>& candidates);
  void releaseAgent(Agent agent);
  static void onComponentState(NiceAgent*, guint stream, guint component, guint state,
                               gpointer self);
  static void onSelectedPair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                             NiceCandidate* remote, gpointer self);
  static void onReceived(NiceAgent*, guint stream, guint component, guint size, gchar* data,
                         gpointer self);
  void deliver(std::vector<uint8_t> datagram, int64_t arrivalMs);
  // On the engine thread.
  void passUp(std::vector<uint8_t> datagram, int64_t arrivalMs);
  void onStateReported(IceState state, std::optional<TransportState> changed);
  // From any thread.
  void failUnlessConnected();
  void setIceState(IceState state);

  EngineThread* thread_;
  const std::shared_ptr<IceNetworkThread> network_;
  const NiceIceConfig config_;

  mutable std::mutex mutex_;  // guards the fields below it up to agentMutex_
  IceState iceState_ = IceState::New;
  bool started_ = false, connecting_ = false, wasConnected_ = false;
  IceCredentials localCredentials_;
  std::vector<IceEndpoint> localCandidates_;
  std::optional<IceEndpoint> selectedLocal_, selectedRemote_;
  IceCounters counters_;

  // Never taken inside libnice's callbacks, which may run while a sender waits in libnice.
  std::mutex agentMutex_;
  Agent agent_;  // made and released on the network thread
  guint streamId_ = 0;

  // Read and replaced on the engine thread only.
  Sink sink_;
  std::function<void(IceState)> iceObserver_;
  TransportState reportedState_ = TransportState::New;  // the last one the sink was given
  bool reportedConnectedOnce_ = false;
  struct Held {
    std::vector<uint8_t> datagram;
    int64_t arrivalMs;
  };
  std::vector<Held> held_;  // arrived while connecting
};

}  // namespace platform::rtc
