#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/ice_packet_transport.h"
#include "platform/webrtc/loopback_network.h"

namespace platform::rtc {

// The bottom layer of a connection on the simulated network: attaches under the local ICE user
// fragment, sends connectivity checks to the remote one (carrying the remote password, which
// the remote checks against its own) and carries the datagrams of the layers above once a
// check was answered. Checks start with a byte that falls in STUN's range, so the layers above
// tell them apart from their own packets as they would on a real network. A peer that stops
// answering makes it disconnected, and failed after the check time-out.
class SimulatedIceTransport : public IcePacketTransport,
                              public std::enable_shared_from_this<SimulatedIceTransport> {
 public:
  // Sinks and the ICE observer are called on `thread`.
  static std::shared_ptr<SimulatedIceTransport> create(EngineThread* thread);
  ~SimulatedIceTransport() override;

  // A server endpoint answers checks from any remote that knows its password.
  void setAcceptAnyRemote(bool accept);
  void setCheckTimeoutMs(int ms);
  // Starts (or restarts with new credentials) the connectivity checks.
  void start(const std::string& localUfrag, const std::string& localPwd,
             const std::string& remoteUfrag, const std::string& remotePwd);

  void setIceStateObserver(std::function<void(IceState)> observer) override;
  IceState iceState() const override;
  IceCounters counters() const override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;
  void stop() override;

  void setSink(Sink sink) override;
  // False unless connected.
  bool send(const uint8_t* data, size_t size) override;
  TransportState state() const override;

 private:
  explicit SimulatedIceTransport(EngineThread* thread);
  void onDatagram(const std::string& from, std::vector<uint8_t> datagram, int64_t arrivalMs);
  void onCheck(const std::string& from, const std::vector<uint8_t>& datagram);
  void onCheckAnswered(int64_t sentAtMicros);
  void deliver(std::vector<uint8_t> datagram, int64_t arrivalMs);
  void sendCheck();
  void tick(uint64_t generation);
  // On the engine thread.
  void setState(IceState state);

  EngineThread* thread_;
  mutable std::mutex mutex_;
  std::unique_ptr<LoopbackNetwork::Attachment> attachment_;
  std::string localUfrag_, localPwd_, remoteUfrag_, remotePwd_, remoteAddress_;
  bool acceptAny_ = false;
  int checkTimeoutMs_ = 10000;
  IceState state_ = IceState::New;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point startedAt_, lastHeard_;
  int responses_ = 0;
  IceCounters counters_;

  // Read and replaced on the engine thread only.
  Sink sink_;
  std::function<void(IceState)> iceObserver_;
};

}  // namespace platform::rtc
